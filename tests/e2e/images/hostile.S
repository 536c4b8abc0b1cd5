@ Small images for the simulator's tests, most of them doing what a firmware should not: one
@ source, one image per case (the build defines CASE_*). Linked at flash 0, data in SRAM.
@ Each ends spinning in a handler (`FaultISR`, or with RENAMED defined `trouble`: the simulator
@ stops on the spin, whatever the name) or spins in `done` in thread mode; `result` holds what the
@ image found, for --dump.
  .syntax unified
  .thumb
  .cpu cortex-m4

  .equ STACK_TOP, 0x20008000
  .equ RCC, 0x400FE060
  .equ RCGCUART, 0x400FE618
  .equ UART0, 0x4000C000
  .equ SYST_CSR, 0xE000E010
  .equ SYST_RVR, 0xE000E014
  .equ SHCSR, 0xE000ED24       @ ARMv7-M B3.2.13: USGFAULTENA bit 18
  .equ CFSR, 0xE000ED28        @ B3.2.15: UFSR.UNDEFINSTR is bit 16
  .equ HFSR, 0xE000ED2C        @ B3.2.16: FORCED is bit 30
  .equ NVIC_ISER0, 0xE000E100  @ B3.4.4: interrupt set-enable, interrupts 0-31
  .equ NVIC_ISPR0, 0xE000E200  @ B3.4.6: interrupt set-pending, interrupts 0-31

#if defined(RENAMED)
#define STOP trouble
#else
#define STOP FaultISR
#endif

  @ SysTick interrupting every `reload` + 1 cycles of the system clock; r0 is left at SYST_CSR.
  .macro systick_every reload
  ldr r0, =SYST_RVR
  ldr r1, =\reload
  str r1, [r0]
  ldr r0, =SYST_CSR
  movs r1, #7                  @ ENABLE, TICKINT, CLKSOURCE
  str r1, [r0]
  .endm

  .section .vectors, "a"
  .word STACK_TOP
  .word start + 1
  .word STOP + 1               @ NMI
  .word hardfault + 1          @ HardFault
  .word STOP + 1               @ MemManage
  .word STOP + 1               @ BusFault
  .word usagefault + 1         @ UsageFault
  .rept 8
  .word STOP + 1               @ 7-14
  .endr
  .word systick + 1            @ SysTick
  .rept 8
  .word spare + 1              @ interrupts 0-7: none is expected
  .endr

  .data
  .global result
result:
  .word 0, 0
  .size result, 8

  .text
  .thumb_func
  .global start
start:
#if defined(CASE_CLOCK_XTAL0)
  @ RCC from its reset value with OSCSRC 0 (main oscillator), BYPASS kept, XTAL 0 (reserved),
  @ then SysTick on the system clock.
  ldr r0, =RCC
  ldr r1, =0x078E3801
  str r1, [r0]
  systick_every 100
  b done
#elif defined(CASE_HINTS)
  @ The hints, both widths, with SysTick's interrupt to end each wait (SysTick counts them
  @ in result+4), then a mark.
  systick_every 1000
  wfe
  yield
  wfe.w
  yield.w
  nop
  movs r1, #0
  str r1, [r0]                 @ SysTick off
  ldr r0, =result
  ldr r1, =0x600D
  str r1, [r0]
  b done
#elif defined(CASE_UDF_USAGEFAULT)
  ldr r0, =SHCSR
  ldr r1, [r0]
  orr r1, r1, #(1 << 18)
  str r1, [r0]
  udf #0x42
  b done
#elif defined(CASE_ECHO)
  @ UART0 at 115200 8N1 from the 16 MHz reset clock (IBRD 8, FBRD 44), FIFOs on; every byte
  @ received is sent back.
  ldr r0, =RCGCUART
  movs r1, #1
  str r1, [r0]
  ldr r0, =UART0
  movs r1, #0
  str r1, [r0, #0x30]          @ CTL: off while set up
  movs r1, #8
  str r1, [r0, #0x24]          @ IBRD
  movs r1, #44
  str r1, [r0, #0x28]          @ FBRD
  movs r1, #0x70
  str r1, [r0, #0x2C]          @ LCRH: 8 bits, FIFOs
  ldr r1, =0x301
  str r1, [r0, #0x30]          @ CTL: UARTEN, TXE, RXE
echo:
  ldr r1, [r0, #0x18]          @ FR
  tst r1, #0x10                @ RXFE
  bne echo
  ldr r2, [r0]                 @ DR
room:
  ldr r1, [r0, #0x18]
  tst r1, #0x20                @ TXFF
  bne room
  strb r2, [r0]
  b echo
#elif defined(CASE_UDF_HARDFAULT)
  udf.w #0x4242
  b done
#elif defined(CASE_UNEXPECTED_IRQ)
  @ Interrupt 5 enabled and made pending with no handler of its own: it is taken into `spare`.
  ldr r0, =NVIC_ISER0
  movs r1, #(1 << 5)
  str r1, [r0]
  ldr r0, =NVIC_ISPR0
  str r1, [r0]
  b done
#elif defined(CASE_IDLE)
  @ Thread mode idles in `done` while SysTick's interrupt comes three times (its handler then
  @ turns SysTick off).
  systick_every 1000
  b done
#else
#error "no CASE_ defined"
#endif

  .thumb_func
  .global done
done:
  b done

  .thumb_func
systick:
  ldr r0, =result
  ldr r1, [r0, #4]
  adds r1, #1
  str r1, [r0, #4]
  cmp r1, #3
  bne 1f
  ldr r0, =SYST_CSR
  movs r1, #0
  str r1, [r0]                 @ SysTick off after the third
1:
  bx lr

  .thumb_func
spare:
  b.n spare

  @ Both handlers record CFSR and HFSR in `result`, then stop.
  .thumb_func
usagefault:
  .thumb_func
hardfault:
  ldr r0, =result
  ldr r1, =CFSR
  ldr r1, [r1]
  str r1, [r0]
  ldr r1, =HFSR
  ldr r1, [r1]
  str r1, [r0, #4]
  .thumb_func
  .global STOP
STOP:
  b.n STOP
