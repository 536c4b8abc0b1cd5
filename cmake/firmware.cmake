# Firmware image for the TM4C123GH6PM: written by the firmware work.
