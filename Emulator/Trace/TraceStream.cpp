// Writing a streamed trace: events to the file (or to the temporary file of
// the call they wait for), then the format's opening and closing at Close.
#include "Emulator/TraceStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Emu {

namespace {

constexpr size_t kFileBuffer = 64 * 1024;

bool IsRegularFile(FILE *File) {
  struct stat Info {};
  return fstat(fileno(File), &Info) == 0 && S_ISREG(Info.st_mode);
}

// Loops because pread may return fewer bytes than asked. End of file before Size bytes counts as
// failure but leaves errno untouched, so the caller presets it.
bool ReadAt(int Fd, char *Data, size_t Size, off_t At) {
  while (Size > 0) {
    const ssize_t Done = pread(Fd, Data, Size, At);
    if (Done <= 0) return false;
    Data += Done, Size -= size_t(Done), At += Done;
  }
  return true;
}

bool WriteAt(int Fd, const char *Data, size_t Size, off_t At) {
  while (Size > 0) {
    const ssize_t Done = pwrite(Fd, Data, Size, At);
    if (Done <= 0) return false;
    Data += Done, Size -= size_t(Done), At += Done;
  }
  return true;
}

}  // namespace

TraceFileStream::TraceFileStream(const std::string &Path, std::unique_ptr<TraceFormat> Format)
    : mFormat(std::move(Format)), mChunk(kFileBuffer) {
  // An opening that names modules has to wait for Close, which receives the list; any other
  // opening is written right here.
  const bool Deferred = mFormat->OpeningNamesModules();
  // Read access too when the events will be moved up in the file itself.
  if (Deferred) mFile = std::fopen(Path.c_str(), "w+be");
  // Also the fallback when "w+" fails, for example on a path that may be written but not read.
  if (mFile == nullptr) mFile = std::fopen(Path.c_str(), "wbe");
  if (mFile == nullptr) {
    Fail(errno);
    return;
  }
  std::setvbuf(mFile, nullptr, _IOFBF, kFileBuffer);
  if (!Deferred) {
    Write(mFile, mFormat->Opening({}));
    return;
  }
  // Moving events within the file takes positioned reads and writes, so it needs a regular file
  // open for both. A pipe, or the write-only fallback, collects its events in mBody instead.
  mBodyInFile = IsRegularFile(mFile) && (fcntl(fileno(mFile), F_GETFL) & O_ACCMODE) == O_RDWR;
  if (!mBodyInFile && (mBody = std::tmpfile()) == nullptr) Fail(errno, "temporary file");
}

TraceFileStream::~TraceFileStream() { CloseAll(); }

// The innermost held call comes first, then the temporary body, then the file itself.
FILE *TraceFileStream::Current() const {
  if (!mHeld.empty()) return mHeld.back();
  return mBody != nullptr ? mBody : mFile;
}

// Keeps the first error only. Once mError is set, Write, Put and Copy do nothing, so the message
// names the original cause.
void TraceFileStream::Fail(int Error, const char *Where) {
  if (!mError.empty()) return;
  mError = std::strerror(Error);
  if (Where != nullptr) mError = std::string(Where) + ": " + mError;
}

void TraceFileStream::Write(FILE *To, std::string_view Bytes) {
  if (!mError.empty() || Bytes.empty()) return;
  if (std::fwrite(Bytes.data(), 1, Bytes.size(), To) != Bytes.size()) Fail(errno);
}

void TraceFileStream::Put(const TraceEvent &Event, const std::string &Module) {
  if (!mError.empty()) return;  // the rest of the boot runs untraced
  mLine.clear();
  mFormat->Append(mLine, Event, Module);
  Write(Current(), mLine);
}

// Holds nest: each pushes its own temporary file, and events go to the newest until its Release.
void TraceFileStream::Hold() {
  FILE *Aside = mError.empty() ? std::tmpfile() : nullptr;
  if (Aside == nullptr) {
    Fail(errno, "temporary file");
    return;
  }
  mHeld.push_back(Aside);
}

void TraceFileStream::Release(const TraceEvent &Call, const std::string &Module) {
  if (mHeld.empty()) return;  // its Hold failed: nothing is written any more
  FILE *Aside = mHeld.back();
  // Popped before Put, so the call's line goes to the enclosing destination and the held events
  // follow it: Hold, Put A, Release C gives C, A.
  mHeld.pop_back();
  Put(Call, Module);
  Copy(Aside, Current());
  std::fclose(Aside);
}

void TraceFileStream::Copy(FILE *From, FILE *To) {
  if (!mError.empty()) return;
  if (std::fflush(From) != 0 || std::fseek(From, 0, SEEK_SET) != 0) return Fail(errno, "temporary file");
  size_t Got;
  while ((Got = std::fread(mChunk.data(), 1, mChunk.size(), From)) > 0) Write(To, {mChunk.data(), Got});
  if (std::ferror(From)) Fail(errno, "temporary file");
}

// Moves the events written at the start of the file By bytes up, from the
// end down, so that the opening can go before them.
void TraceFileStream::MoveUp(size_t By) {
  // pread and pwrite bypass the stream's buffer, so buffered events must reach the file first.
  if (std::fflush(mFile) != 0) return Fail(errno);
  const int Fd = fileno(mFile);
  const off_t Size = lseek(Fd, 0, SEEK_END);
  if (Size < 0) return Fail(errno);
  // Working downwards, a write covers only bytes already moved. With 150000 bytes and a 65536-byte
  // chunk, the parts start at 84464, 18928 and 0.
  for (off_t End = Size; End > 0;) {
    const size_t Part = size_t(std::min<off_t>(End, off_t(mChunk.size())));
    End -= off_t(Part);
    errno = EIO;
    if (!ReadAt(Fd, mChunk.data(), Part, End) || !WriteAt(Fd, mChunk.data(), Part, End + off_t(By)))
      return Fail(errno);
  }
  // Puts the stream at the new end, where Close appends the closing.
  if (std::fseek(mFile, 0, SEEK_END) != 0) Fail(errno);
}

bool TraceFileStream::Close(const std::vector<std::string> &Modules) {
  if (mFile != nullptr && mError.empty() && mFormat->OpeningNamesModules()) {
    const std::string Opening = mFormat->Opening(Modules);
    if (mBodyInFile) {
      MoveUp(Opening.size());
      errno = EIO;
      // Fills exactly the gap MoveUp left at the start.
      if (mError.empty() && !WriteAt(fileno(mFile), Opening.data(), Opening.size(), 0)) Fail(errno);
    } else {
      Write(mFile, Opening);
      Copy(mBody, mFile);
    }
  }
  if (mFile != nullptr) Write(mFile, mFormat->Closing());
  // Forces buffered bytes out so that a late write error still reaches the result.
  if (mFile != nullptr && std::fflush(mFile) != 0) Fail(errno);
  CloseAll();
  return mError.empty();
}

// Clears each pointer, so the destructor can run it again after Close. Events still held are
// discarded with their temporary files.
void TraceFileStream::CloseAll() {
  for (FILE *Aside : mHeld) std::fclose(Aside);
  mHeld.clear();
  if (mBody != nullptr) std::fclose(mBody);
  mBody = nullptr;
  if (mFile != nullptr && std::fclose(mFile) != 0) Fail(errno);
  mFile = nullptr;
}

}  // namespace Emu
