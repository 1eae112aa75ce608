// IA-32 instruction decoding for the image check: the length of each
// instruction (32-bit code segment), whether it is an x87 instruction, and
// where control goes after it. Enough to follow the code of a firmware image
// from its entry point; nothing is disassembled into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace PeCheck {

enum class FlowKind {
  Next,        // falls through to the next instruction
  Jump,        // direct jump: only the target
  Branch,      // conditional jump: the target and the next instruction
  Call,        // direct call: the target and the next instruction
  Stop,        // return, indirect jump, trap: nothing after it is reached from here
};

struct Instruction {
  uint32_t Length = 0;
  bool X87 = false;            // escape opcodes D8-DF, or FWAIT
  FlowKind Flow = FlowKind::Next;
  int64_t Displacement = 0;    // Jump, Branch, Call: target - (address + Length)
};

// Decodes the instruction at the start of Code. Nothing when the bytes are not
// an instruction this decoder knows (or run past the end of Code).
std::optional<Instruction> DecodeInstruction(std::span<const uint8_t> Code);

} // namespace PeCheck
