// A trace streamed to a file while the boot runs (TraceSink::StreamTo): the
// sink's finished events are written through a small buffer as they come, so
// a boot of any length is traced in bounded memory.
//
// What follows a held call goes to an unnamed temporary file until the call
// returns. A format whose opening lists the modules (Chrome JSON) has its
// events written first; Close moves them up to make room for the opening
// (they wait in a temporary file instead when the target is no regular file).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Trace.h"
#include "Emulator/TraceFormat.h"

namespace Emu {

class TraceFileStream final : public TraceOutput {
public:
  TraceFileStream(const std::string &Path, std::unique_ptr<TraceFormat> Format);
  ~TraceFileStream() override;
  TraceFileStream(const TraceFileStream &) = delete;
  TraceFileStream &operator=(const TraceFileStream &) = delete;

  // Empty while every write has succeeded, else why the first one failed
  // ("No space left on device").
  const std::string &Error() const { return mError; }

  void Put(const TraceEvent &Event, const std::string &Module) override;
  void Hold() override;
  void Release(const TraceEvent &Call, const std::string &Module) override;

  // Completes the file (opening and closing) and closes it; false when any
  // write failed.
  bool Close(const std::vector<std::string> &Modules);

private:
  FILE *Current() const;
  void Write(FILE *To, std::string_view Bytes);
  void Copy(FILE *From, FILE *To);
  void MoveUp(size_t By);
  void Fail(int Error, const char *Where = nullptr);  // Where: not the file itself
  void CloseAll();

  std::unique_ptr<TraceFormat> mFormat;
  FILE *mFile = nullptr;
  FILE *mBody = nullptr;          // the events, while the opening waits for the modules
  bool mBodyInFile = false;       // ... or they are in the file itself, to be moved up
  std::vector<FILE *> mHeld;      // what follows each held call, innermost last
  std::string mLine;              // one event's bytes
  std::vector<char> mChunk;       // copying and moving
  std::string mError;
};

}  // namespace Emu
