"""The checkout's Python tools as one package: `capture` (tools/capture) and `retime` (tools/retime),
each started by its launcher in tools/, and what they share (`clitool`, `checkout`)."""
