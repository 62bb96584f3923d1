# SPDX-License-Identifier: MIT
# What differs between processor families, one row per target (its multiarch tuple, a regular expression).
# Included where it is used, it sets, for this build's target:
#   AMBREL_FLAGS      what the compiler needs besides: the marks for the processor's control-flow protection,
#                     which a process keeps only if every object it loads is marked, or a way to call fork
#                     through the GOT where -fno-plt alone does not;
#   AMBREL_NOTE       the features the library's property note then names;
#   AMBREL_TAIL_JUMP  vfork's instructions, where it is a tail jump with no frame of its own. Such a vfork
#                     needs no unwind tables, which would cost every process that loads the library a mapping
#                     of their own; where there is a frame (PowerPC, whose TOC or GOT pointer must be restored
#                     after the call, n64 MIPS, whose $gp the callee must keep, Alpha, where gcc tail-calls
#                     only functions that share its $gp, HPPA, whose import stub sets r19 for the callee, and
#                     SPARC, which reaches the GOT through a register of its own window, and SH-4, whose
#                     PLT entry needs the GOT pointer in r12, which vfork must set and restore) they stay;
#   AMBREL_WRITABLE   sections the processor's linker always leaves writable after start-up, outside RELRO;
#   AMBREL_WX         the executable section for whose sake the processor's linker makes the data segment
#                     writable and executable, where no option of it avoids that; elsewhere no segment may
#                     be both.
# A target without a row of its own needs none of these. Notes on each: gcc ignores -fno-plt on ARM, ARC,
# m68k, s390x and SH-4, so there vfork jumps to fork's PLT entry (on SH-4 calls it), whose GOT slot -z now
# puts in RELRO but on SH-4 (below); on RISC-V gcc ignores it too, but -mno-plt loads fork from the GOT. The
# MIPS o32 vfork computes $gp from its own address before the jump, in its delay slot a nop (Release 6 jumps
# with jrc, which has none). The MIPS, Alpha, SH-4 and (in binutils 2.40) RISC-V and HPPA linker scripts place
# the whole .got after the end of RELRO, so there it stays writable; on MIPS nothing else is writable, so
# there is no RELRO segment at all.
# SPARC's loader writes each PLT entry as instructions, even with -z now, so a PLT lies in a writable and
# executable segment; gcc ignores -fno-plt there, so the source loads fork's address from the GOT instead
# (AMBREL_FORK_FROM_GOT), and vfork has a frame. HPPA reaches every imported function, by call or by
# pointer, through its descriptor in .plt, which binutils always makes code (it ends in the stub for lazy
# binding, unused under -z now) and places after RELRO with .got: the data segment is writable and
# executable, and no option of binutils 2.40 changes that (not -z separate-code, nor -z norelro).
set(ambrel_family_table
  # target                           flags                         note          tail jump                   writable    wx
  x86_64-linux-gnu                   -fcf-protection=full          "IBT, SHSTK"  "endbr64 jmp"               ""          ""
  i386-linux-gnu                     -fcf-protection=full          "IBT, SHSTK"  "endbr32 call add jmp"      ""          ""
  aarch64-linux-gnu                  -mbranch-protection=standard  "BTI, PAC"    "bti adrp ldr br"           ""          ""
  arm-linux-gnueabihf                ""                            ""            "b.w"                       ""          ""
  arm-linux-gnueabi                  ""                            ""            "b"                         ""          ""
  "mips(el)?-linux-gnu"              ""                            ""            "lui addiu addu lw jr nop"  .got        ""
  "mips64(el)?-linux-gnuabi64"       ""                            ""            ""                          .got        ""
  "mipsisa32r6(el)?-linux-gnu"       ""                            ""            "lui addiu addu lw jrc"     .got        ""
  "mipsisa64r6(el)?-linux-gnuabi64"  ""                            ""            ""                          .got        ""
  riscv64-linux-gnu                  -mno-plt                      ""            "auipc ld jr"               .got        ""
  s390x-linux-gnu                    ""                            ""            "jg"                        ""          ""
  alpha-linux-gnu                    ""                            ""            ""                          .got        ""
  hppa-linux-gnu                     ""                            ""            ""                          ".plt .got" .plt
  m68k-linux-gnu                     ""                            ""            "bral"                      ""          ""
  sparc64-linux-gnu                  -DAMBREL_FORK_FROM_GOT        ""            ""                          ""          ""
  sh4-linux-gnu                      ""                            ""            ""                          .got        ""
  x86_64-linux-gnux32                -fcf-protection=full          "IBT, SHSTK"  "endbr64 jmp"               ""          ""
  arc-linux-gnu                      ""                            ""            "b"                         ""          ""
)
foreach(field FLAGS NOTE TAIL_JUMP WRITABLE WX)
  set(AMBREL_${field} "")
endforeach()
while(ambrel_family_table)
  list(POP_FRONT ambrel_family_table ambrel_family_target ambrel_family_flags ambrel_family_note
       ambrel_family_jump ambrel_family_writable ambrel_family_wx)
  if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^(${ambrel_family_target})$")
    set(AMBREL_FLAGS ${ambrel_family_flags})
    set(AMBREL_NOTE ${ambrel_family_note})
    set(AMBREL_TAIL_JUMP ${ambrel_family_jump})
    set(AMBREL_WRITABLE ${ambrel_family_writable})
    set(AMBREL_WX ${ambrel_family_wx})
  endif()
endwhile()
foreach(field table target flags note jump writable wx)
  unset(ambrel_family_${field})
endforeach()
