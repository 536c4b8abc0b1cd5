#!/usr/bin/env python3
"""Writes the seeds of the fast-forward fuzz target (tests/fuzz/seeds/fast_forward/) from the loop
shapes below, assembled with arm-none-eabi-as. The input layout is the one tests/fuzz/loop_program.h
describes: a 52-byte header, the loop body's code, then the subroutine's.

In a body, `1:` is the loop head and `2:` (after its end) the way out (a branch backwards goes to the head, one
forwards out of the loop); `bl sub` calls the subroutine. r6 is port B's base (0x40005000), r7 an
SRAM scratch area; data lives in r0-r5 and r8-r12.

Usage: tests/fuzz/make_fast_forward_seeds.py [OUT_DIR]   (run it again after changing a shape)
"""
import os
import struct
import subprocess
import sys
import tempfile

INPUTS = {"low": 0, "counter:100ns": 1, "counter:10us": 2, "square:0:1ms": 3, "counter:1us,square:2:40ms": 6}
RELOADS = {4095: 0, 16383: 1, 65535: 2, 262143: 3, 49999: 4, 99999: 5, 199999: 6, 524287: 7}
COND = {"eq": 0, "ne": 1, "cs": 2, "cc": 3, "mi": 4, "pl": 5, "vs": 6, "vc": 7, "hi": 8, "ls": 9,
        "ge": 10, "lt": 11, "gt": 12, "le": 13, "always": 14, "none": 15}
DATA_REGS = ["r0", "r1", "r2", "r3", "r4", "r5", "r8", "r9", "r10", "r11", "r12"]

# name: (inputs, SysTick reload, interrupts (2-5), loop-back condition, registers, APSR, body, subroutine)
SHAPES = {
    # The firmware's wait for an input change, with its time-out counter.
    "firmware-wait": ("square:0:1ms", 524287, 2, "none", {"r3": 0x100000}, 0, """
1:  subs r3, #1
    beq 2f
    ldr.w r0, [r6, #0x3fc]
    cmp r5, r0
    beq 1b
""", ""),
    "count-down": ("low", 262143, 3, "ne", {"r0": 300000}, 0, """
1:  ldr.w r1, [r6, #0x3fc]
    subs r0, #1""", ""),
    "count-up-to-register": ("counter:10us", 524287, 2, "cc", {"r5": 250000}, 0, """
1:  ldr.w r1, [r6, #0x3fc]
    adds r0, #3
    cmp r0, r5""", ""),
    "two-counters": ("low", 524287, 2, "lt", {"r0": 5, "r3": 200000, "r5": 1000000}, 0, """
1:  ldr.w r1, [r6, #0x3fc]
    adds r0, #7
    subs r3, #1
    beq 2f
    cmp r0, r5""", ""),
    "delay": ("low", 65535, 5, "ne", {"r0": 400000}, 0, """
1:  subs r0, #1""", ""),
    # A word of SRAM the loop waits on while SysTick ends the run (a fixed point).
    "memory-word": ("low", 99999, 3, "ne", {}, 0, """
1:  ldr r1, [r7]
    cmp r1, #3""", ""),
    # C from an LSLS of the moving counter (bit 30), then a TST or MOVS of a constant that sets only
    # N and Z: BCC exits once the counter reaches 0x40000000. (The counter moves by ADD, no flags.)
    "carry-from-lsls-past-tst": ("low", 524287, 5, "none", {"r1": 0x3FFF0000}, 0, """
1:  add.w r1, r1, #2
    lsls r2, r1, #2
    mov r2, r4
    tst.w r3, #0xff
    bcc 1b""", ""),
    "carry-from-lsls-past-movs": ("low", 524287, 5, "none", {"r1": 0x3FFF0000}, 0, """
1:  add.w r1, r1, #2
    lsls r2, r1, #2
    movs r2, #0
    bcc 1b""", ""),
    # V from an ADDS with a shifted operand of the counter, then a MOVS of a constant: BVC exits.
    "overflow-from-shifted-adds-past-movs": ("low", 524287, 5, "none", {"r1": 0x1FFF0000, "r5": 0x40000000}, 0, """
1:  add.w r1, r1, #2
    adds.w r2, r5, r1, lsl #1
    movs r2, #0
    bvc 1b""", ""),
    # The exit value passes through a read Capstone's register lists leave out: SSAT's operand,
    # PKHBT's second operand, UMLAL's accumulators, SEL's GE flags (set by UADD16).
    "ssat-of-counter": ("low", 524287, 5, "none", {"r1": (-100000) & 0xFFFFFFFF}, 0, """
1:  add.w r1, r1, #1
    ssat r2, #8, r1
    cbz r2, 2f
    b 1b""", ""),
    "pkhbt-second-operand": ("low", 524287, 5, "none", {"r1": 0x8000}, 0, """
1:  add.w r1, r1, #1
    pkhbt r2, r3, r1, lsl #16
    tst.w r2, #0x80000000
    mov r2, r4
    bne 1b""", ""),
    "umlal-accumulators": ("low", 524287, 5, "none", {"r8": 123457}, 0, """
1:  add.w r1, r1, #1
    mov r2, r1
    movs r3, #0
    umlal r2, r3, r4, r5
    teq.w r2, r8
    mov r2, r4
    bne 1b""", ""),
    "uadd16-then-sel": ("low", 524287, 5, "none", {"r9": 0x8000, "r10": 1}, 0, """
1:  add.w r1, r1, #1
    uadd16 r2, r1, r9
    mov r2, r5
    sel r4, r10, r11
    tst r4, r4
    beq 1b""", ""),
    # QADD saturates in one pass only (the counter at 0x7FFFFFFF), inside what would be skipped:
    # the sticky Q must be set.
    "qadd-saturates-midway": ("low", 524287, 5, "none", {"r0": 100000, "r1": 0x7FFFFFFF - 50000, "r3": 1}, 0, """
1:  add.w r1, r1, #1
    qadd r2, r1, r3
    mov r2, r4
    subs r0, #1
    bne 1b""", ""),
    # An idle-looking pass that calls a block storing with STM naming SP (UNPREDICTABLE, executed).
    "call-to-stm-with-sp": ("low", 524287, 5, "always", {}, 0, """
1:  bl sub""", """
    ldr r1, [r7]
    adds r1, #1
    .inst.w 0xe8872002  @ stm.w r7, {r1, sp}: the assembler refuses SP in the list
    movs r1, #0
"""),
    # Grammar corners: an IT block, hints, a push and pop around a call, SIMD and saturation.
    "it-block": ("counter:1us,square:2:40ms", 262143, 3, "ne", {"r0": 50000}, 0, """
1:  ldr r1, [r6, #0x10]
    cmp r1, #0
    ite eq
    addeq r2, #1
    subne r2, #1
    subs r0, #1""", ""),
    "hints-and-barriers": ("low", 65535, 4, "ne", {"r0": 20000}, 0, """
1:  nop
    yield
    dmb
    subs r0, #1""", ""),
    "push-pop-call": ("low", 262143, 3, "ne", {"r0": 30000}, 0xF80F0000, """
1:  push {r4, r5}
    bl sub
    pop {r4, r5}
    subs r0, #1""", """
    uqadd8 r4, r4, r5
    qsub16 r5, r4, r8
"""),
}


def assemble(text, tmp):
    if not text.strip():
        return b""
    src = os.path.join(tmp, "body.s")
    obj = os.path.join(tmp, "body.o")
    binary = os.path.join(tmp, "body.bin")
    with open(src, "w") as f:
        f.write("  .syntax unified\n  .thumb\n  .cpu cortex-m4\n  .text\n" + text + "\n")
    subprocess.run(["arm-none-eabi-as", "-mcpu=cortex-m4", "-mthumb", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", obj, binary], check=True)
    with open(binary, "rb") as f:
        return f.read()


def seed(shape, tmp):
    inputs, reload, ticks, cond, regs, apsr, body, sub = shape
    sub_code = assemble(sub, tmp)  # the program adds the return
    header = struct.pack("<BBBB", INPUTS[inputs], RELOADS[reload] | (ticks - 2) << 3, COND[cond], len(sub_code) // 2)
    header += struct.pack("<11I", *[regs.get(r, 0) for r in DATA_REGS])
    header += struct.pack("<I", apsr)
    return header + assemble(body + "\n2:", tmp) + sub_code


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds", "fast_forward")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, shape in SHAPES.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(seed(shape, tmp))
    print(f"make_fast_forward_seeds: {len(SHAPES)} seeds in {out}")


if __name__ == "__main__":
    main()
