// A GDB remote serial protocol server for a stopped-or-running target (all-
// stop): one client at a time on a TCP port, served on its own thread. The
// target (the KVM engine) stops itself and reports each stop; the stub
// answers gdb's questions while it is stopped and resumes it on gdb's word.
// A client that goes away, or detaches, leaves the target running.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Emulator/GdbPacket.h"
#include "Emulator/GdbRegisters.h"

namespace Emu::Gdb {

// Signal numbers of the protocol (gdb's own numbering).
enum Signal : int { kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigFpe = 8, kSigBus = 10,
                    kSigSegv = 11, kSigSys = 12, kSigAlrm = 14, kSigStop = 17 };

// Z0 to Z4.
enum class BreakKind { Software = 0, Hardware = 1, Write = 2, Read = 3, Access = 4 };

struct StopEvent {
  enum class Why { Signal, SoftwareBreak, HardwareBreak, Watch, Library };
  unsigned Thread = 0;  // processor index
  int Signal = kSigTrap;
  Why Reason = Why::Signal;
  uint32_t WatchAddress = 0;
  BreakKind WatchKind = BreakKind::Write;  // Write, Read or Access: the reply's watch, rwatch or awatch
};

struct ResumeAction {
  int StepThread = -1;    // the processor to step one instruction, or none
  bool OthersRun = true;  // the others continue (or stay stopped)
};

class Target {
public:
  virtual ~Target() = default;
  virtual unsigned ThreadCount() const = 0;
  virtual std::string ThreadName(unsigned Thread) const = 0;
  virtual bool ReadRegisters(unsigned Thread, X86Registers &R) = 0;
  virtual bool WriteRegisters(unsigned Thread, const X86Registers &R) = 0;
  virtual bool ReadMemory(uint64_t Address, uint8_t *Out, size_t Length) = 0;
  virtual bool WriteMemory(uint64_t Address, const uint8_t *Data, size_t Length) = 0;
  virtual bool InsertBreakpoint(BreakKind Kind, uint64_t Address, uint64_t Length) = 0;
  virtual bool RemoveBreakpoint(BreakKind Kind, uint64_t Address, uint64_t Length) = 0;
  // Ends the stop; the next one comes back through Stub::ReportStop.
  virtual void Resume(const ResumeAction &Action) = 0;
  // Stops the running target: it reports a stop with kSigInt.
  virtual void Interrupt() = 0;
  // The library list (gdb's library-list XML).
  virtual std::string Libraries() = 0;
  // The file gdb takes as the executable ("" for none): gdb reads the
  // library list at once only when it has one.
  virtual std::string Executable() = 0;
  // The client is gone: breakpoints removed, the target runs on.
  virtual void Detach() = 0;
};

class Stub {
public:
  explicit Stub(Target &T);
  ~Stub();
  Stub(const Stub &) = delete;
  Stub &operator=(const Stub &) = delete;

  // Listens on "[HOST:]PORT" (loopback when no host is given; port 0: any
  // free one). Throws std::runtime_error with the reason.
  void Listen(const std::string &Address);
  // "127.0.0.1:1234", with the port actually bound.
  std::string Where() const { return mWhere; }
  // Waits up to TimeoutSeconds (0: for ever) for a client; serves it on a
  // thread from then on. False when none came.
  bool Accept(uint32_t TimeoutSeconds);
  // Serves an already connected socket (the stub owns it).
  void Serve(int Socket);
  bool Connected() const;

  // The target stopped (all of it): told to gdb.
  void ReportStop(const StopEvent &Event);
  // The target is done: "exited with Code" to gdb, and the connection closed.
  void ReportExit(int Code);

private:
  struct Pending {
    bool Exit = false;
    int Code = 0;
    StopEvent Stop;
  };
  void Loop();
  bool HandleInput();
  void HandleEvents();
  void HandlePacket(const std::string &Packet);
  std::string Answer(const std::string &Packet);
  std::string StopReply(const StopEvent &E) const;
  std::string Query(const std::string &Packet);
  std::string Transfer(std::string_view Object, std::string_view Annex, std::string_view Range);
  std::string ReadMemory(std::string_view Args);
  std::string WriteMemory(std::string_view Args, bool Binary);
  std::string Breakpoint(std::string_view Args, bool Insert);
  std::string ResumeFrom(const std::string &Packet);
  std::string Registers(bool Write, std::string_view Args);
  std::string OneRegister(bool Write, std::string_view Args);
  int ThreadOf(std::string_view Id) const;  // -1 any, -2 bad
  void Send(const std::string &Payload);
  void SendRaw(const std::string &Bytes);
  void Close();

  Target &mTarget;
  int mListen = -1;
  int mClient = -1;
  int mWake[2] = {-1, -1};
  std::string mWhere;
  std::thread mThread;
  mutable std::mutex mLock;  // mQueue, mClient's life
  std::deque<Pending> mQueue;
  PacketReader mReader;
  bool mAck = true;
  bool mRunning = false;  // gdb waits for a stop reply
  StopEvent mLastStop;
  unsigned mThreadForRegisters = 0;
  std::string mLastSent;
  std::string mLibraries;  // the list being read in parts
};

}  // namespace Emu::Gdb
