// SPDX-License-Identifier: MIT
// Deliberately empty: an object that costs what loading any object costs, the floor for the library's.
