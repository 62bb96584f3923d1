# SPDX-License-Identifier: MIT
# Call cost against the memory the parent has touched, from the columns bench --data=FILE writes:
#   gnuplot -e "data='calls.dat'" bench/plot.gp > bench/calls.svg
if (!exists("data")) data = "calls.dat"
set terminal svg size 720,420 dynamic noenhanced font "sans,12"
set title "One call: create a child that ends at once, and wait for it"
set xlabel "memory touched in the parent (MiB)"
set ylabel "µs per call"
set logscale xy
set xrange [0.8:1300]
set xtics ("1" 1, "64" 64, "1024" 1024)
set grid
set key top left Left reverse box opaque
# fork is drawn thin over the library's thick line: the two coincide.
plot data using 1:3 with linespoints lw 6 pt 7 ps 1.2 title "libambrel vfork", \
     data using 1:4 with linespoints lw 1.5 pt 6 ps 2 lc rgb "black" title "fork", \
     data using 1:2 with linespoints lw 2 pt 5 title "C library vfork", \
     data using 1:5 with linespoints lw 2 pt 9 title "posix_spawn /bin/true"
