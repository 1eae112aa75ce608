/*
 * Serves one gdb client over TCP, turning its packets into calls on the Target. Listen comes
 * first, then Accept, which hands the socket to Serve; Serve starts the thread that runs Loop.
 * That thread does the reading, answering and resuming, while ReportStop and ReportExit may be
 * called from other threads: they queue an event under mLock and wake Loop through the mWake pipe.
 * A resume packet gets no reply of its own; the stop it leads to comes back through the queue and
 * is sent by HandleEvents.
 */
#include "Emulator/GdbStub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Emu::Gdb {
namespace {

// The largest memory read or transfer chunk: hex or escaped binary doubles
// it at worst, and the reply must fit a packet.
constexpr size_t kMaxChunk = (kMaxPacket - 16) / 2;

std::string Errno(const std::string &What) { return What + ": " + std::strerror(errno); }

// Two hex digits of the low eight bits, as in "E16" for 0x16. Callers that need just the digits
// cut off the 'E'.
std::string Error(int Number) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("E") + kDigits[(Number >> 4) & 15] + kDigits[Number & 15];
}

bool StartsWith(std::string_view Text, std::string_view Prefix) { return Text.substr(0, Prefix.size()) == Prefix; }

// "[HOST:]PORT" into a host (loopback when none) and a port.
void SplitAddress(const std::string &Address, std::string &Host, uint16_t &Port) {
  const size_t Colon = Address.rfind(':');
  Host = Colon == std::string::npos ? "127.0.0.1" : Address.substr(0, Colon);
  const std::string PortText = Colon == std::string::npos ? Address : Address.substr(Colon + 1);
  if (Host.empty()) Host = "127.0.0.1";
  // At most five digits keeps std::stoul from overflowing; 65536 is then refused by value. Port 0
  // passes, and the system picks a free one.
  if (PortText.empty() || PortText.size() > 5 || PortText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(PortText) > 65535) {
    throw std::runtime_error("gdb address \"" + Address + "\" is not [HOST:]PORT");
  }
  Port = uint16_t(std::stoul(PortText));
}

}  // namespace

Stub::Stub(Target &T) : mTarget(T) {
  // Non-blocking at both ends: Loop can drain the pipe until it is empty, and a reporter never
  // waits on a full one.
  if (pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(Errno("pipe"));
}

Stub::~Stub() {
  // The exit event makes Loop return, and ReportExit joins the thread; only then may the pipe it
  // polls be closed.
  if (mThread.joinable()) ReportExit(0);
  Close();
  if (mListen >= 0) close(mListen);
  close(mWake[0]);
  close(mWake[1]);
}

void Stub::Listen(const std::string &Address) {
  std::string Host;
  uint16_t Port = 0;
  SplitAddress(Address, Host, Port);
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo *Found = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || Found == nullptr) {
    throw std::runtime_error("gdb address: cannot resolve host \"" + Host + "\"");
  }
  sockaddr_in Where{};
  std::memcpy(&Where, Found->ai_addr, sizeof(Where));
  freeaddrinfo(Found);
  Where.sin_port = htons(Port);
  mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mListen < 0) throw std::runtime_error(Errno("gdb socket"));
  const int On = 1;
  setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
  if (bind(mListen, reinterpret_cast<sockaddr *>(&Where), sizeof(Where)) != 0 || listen(mListen, 1) != 0) {
    throw std::runtime_error(Errno("cannot listen for gdb on " + Address));
  }
  // Reads the address back, since with port 0 the real port is known only after bind.
  socklen_t Length = sizeof(Where);
  getsockname(mListen, reinterpret_cast<sockaddr *>(&Where), &Length);
  char Text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &Where.sin_addr, Text, sizeof(Text));
  mWhere = std::string(Text) + ":" + std::to_string(ntohs(Where.sin_port));
}

bool Stub::Accept(uint32_t TimeoutSeconds) {
  pollfd P{mListen, POLLIN, 0};
  // 0 waits without limit. The cap of one day gives 86,400,000 ms, which fits an int.
  const int Timeout = TimeoutSeconds == 0 ? -1 : int(std::min<uint32_t>(TimeoutSeconds, 86400) * 1000);
  int Ready;
  do {
    Ready = poll(&P, 1, Timeout);
  } while (Ready < 0 && errno == EINTR);
  if (Ready <= 0) return false;
  const int Client = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (Client < 0) return false;
  Serve(Client);
  return true;
}

// mClient is set before the thread starts, as Loop polls it at once. mThread must not be joinable
// here: assigning over a joinable std::thread terminates the process.
void Stub::Serve(int Socket) {
  const int On = 1;
  // Packets are small and each side waits for the other, so holding them back to fill a segment
  // would slow every exchange.
  setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &On, sizeof(On));
  {
    std::lock_guard<std::mutex> Guard(mLock);
    mClient = Socket;
  }
  mThread = std::thread([this] { Loop(); });
}

bool Stub::Connected() const {
  std::lock_guard<std::mutex> Guard(mLock);
  return mClient >= 0;
}

void Stub::ReportStop(const StopEvent &Event) {
  std::lock_guard<std::mutex> Guard(mLock);
  Pending P;
  P.Stop = Event;
  mQueue.push_back(P);
  // The byte only wakes Loop; the event is in the queue. A failed write on a full pipe loses
  // nothing, because unread bytes wake Loop just as well.
  const char Byte = 1;
  (void)!write(mWake[1], &Byte, 1);
}

void Stub::ReportExit(int Code) {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    Pending P;
    P.Exit = true;
    P.Code = Code;
    mQueue.push_back(P);
    const char Byte = 1;
    (void)!write(mWake[1], &Byte, 1);
  }
  // The lock is released before the join, because the thread needs it in HandleEvents and Close to
  // finish. Called on that thread itself, this must not join, as a thread cannot wait for its own
  // end.
  if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

// Takes mLock, so the caller must not hold it. The -1 left behind is what Loop, HandleInput and
// SendRaw test to stop, and it makes a second call harmless.
void Stub::Close() {
  std::lock_guard<std::mutex> Guard(mLock);
  if (mClient >= 0) close(mClient);
  mClient = -1;
}

void Stub::Loop() {
  for (;;) {
    pollfd P[2] = {{mWake[0], POLLIN, 0}, {mClient, POLLIN, 0}};
    if (poll(P, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (P[0].revents & POLLIN) {
      char Drain[64];
      // The pipe is drained before the queue is read. The other way round, an event queued in
      // between would lose its wake-up and wait for the next one.
      while (read(mWake[0], Drain, sizeof(Drain)) > 0) {
      }
      HandleEvents();
      // An exit event has closed the connection.
      if (mClient < 0) return;
    }
    // A hang-up or error goes to HandleInput too, where recv reports it.
    if (P[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!HandleInput()) {
        Close();
        mTarget.Detach();
        // Stops still queued find nobody; an exit only ends the thread.
        return;
      }
      // A detach or kill packet has closed the connection and already told the target, so Detach
      // is not called again.
      if (mClient < 0) return;
    }
  }
}

void Stub::HandleEvents() {
  for (;;) {
    Pending P;
    {
      // The lock covers only taking the event out, so a slow socket does not hold up a thread that
      // reports the next stop; Close below also needs it free.
      std::lock_guard<std::mutex> Guard(mLock);
      if (mQueue.empty()) return;
      P = mQueue.front();
      mQueue.pop_front();
    }
    if (P.Exit) {
      // An exit code of 3 is sent as "W03"; only the low eight bits of a code fit.
      Send("W" + Error(P.Code).substr(1));
      Close();
      return;
    }
    mLastStop = P.Stop;
    // Register and memory-step requests refer to the thread that stopped until gdb picks another
    // with 'H'.
    mThreadForRegisters = P.Stop.Thread;
    mRunning = false;
    Send(StopReply(P.Stop));
  }
}

bool Stub::HandleInput() {
  char Buffer[4096];
  const ssize_t Got = recv(mClient, Buffer, sizeof(Buffer), 0);
  // 0 means that gdb closed the connection. An interrupted or empty read returns true, so Loop
  // polls again.
  if (Got <= 0) return Got < 0 && (errno == EINTR || errno == EAGAIN);
  // One read may hold several packets, or part of one, which mReader keeps for the next read. The
  // test of mClient drops what follows a detach.
  for (ssize_t I = 0; I < Got && mClient >= 0; ++I) {
    switch (mReader.Feed(Buffer[I])) {
      case PacketReader::Event::Packet:
        if (mAck) SendRaw("+");
        HandlePacket(mReader.Payload());
        break;
      case PacketReader::Event::BadPacket:
        // A packet too long is answered, so that gdb does not send it again.
        if (mReader.TooLong()) {
          if (mAck) SendRaw("+");
          Send(Error(0x22));
        } else if (mAck) {
          SendRaw("-");
        }
        break;
      case PacketReader::Event::Interrupt:
        // While the target is stopped there is nothing to interrupt, and a further stop reply
        // would answer no request.
        if (mRunning) mTarget.Interrupt();
        break;
      case PacketReader::Event::Nak:
        // gdb received a damaged frame: the same bytes go out again, without carrying out the
        // request twice.
        if (mAck && !mLastSent.empty()) SendRaw(mLastSent);
        break;
      case PacketReader::Event::Ack:
      case PacketReader::Event::None:
        break;
    }
  }
  return true;
}

void Stub::HandlePacket(const std::string &Packet) {
  if (Packet == "D" || StartsWith(Packet, "D;") || Packet == "k" || StartsWith(Packet, "vKill")) {
    // Detach and kill alike leave the boot to go on without gdb.
    if (Packet != "k") Send("OK");
    Close();
    mTarget.Detach();
    return;
  }
  if (mRunning) return;  // gdb sends nothing but 0x03 while the target runs
  if (Packet == "QStartNoAckMode") {
    // The OK still belongs to the acknowledged mode; acknowledgements end after it.
    Send("OK");
    mAck = false;
    return;
  }
  const std::string Reply = Answer(Packet);
  // Answer sets mRunning when it resumes the target, and its empty result must then not be sent,
  // as gdb would read it as "unsupported". A resume that fails leaves mRunning false, so its error
  // does go out.
  if (!mRunning) Send(Reply);
}

// An empty string is the protocol's reply to a request that is not supported, so unknown packets
// end there.
std::string Stub::Answer(const std::string &Packet) {
  if (Packet.empty()) return "";
  const std::string_view Args = std::string_view(Packet).substr(1);
  switch (Packet[0]) {
    case '?': return StopReply(mLastStop);
    case 'g': return Registers(false, Args);
    case 'G': return Registers(true, Args);
    case 'p': return OneRegister(false, Args);
    case 'P': return OneRegister(true, Args);
    case 'm': return ReadMemory(Args);
    case 'M': return WriteMemory(Args, false);
    case 'X': return WriteMemory(Args, true);
    case 'Z': return Breakpoint(Args, true);
    case 'z': return Breakpoint(Args, false);
    case 'c': case 'C': case 's': case 'S': return ResumeFrom(Packet);
    case 'H': {
      if (Args.size() < 2) return Error(1);
      const int Thread = ThreadOf(Args.substr(1));
      if (Thread == -2) return Error(1);
      // "Hg2" selects index 1 for register access. Ids 0 and -1 name no particular thread and
      // leave the choice as it was; the other operations, such as "Hc", are accepted without
      // effect.
      if (Args[0] == 'g' && Thread >= 0) mThreadForRegisters = unsigned(Thread);
      return "OK";
    }
    case 'T': return ThreadOf(Args) >= 0 ? "OK" : Error(1);
    case 'q': case 'Q': return Query(Packet);
    case 'v':
      if (Packet == "vCont?") return "vCont;c;C;s;S";
      if (StartsWith(Packet, "vCont;")) return ResumeFrom(Packet);
      return "";
    default: return "";
  }
}

// Signal 5 on thread index 0 with a write watch hit at 0x1000 gives "T05thread:1;watch:1000;".
std::string Stub::StopReply(const StopEvent &E) const {
  std::string Reply = "T" + Error(E.Signal).substr(1) + "thread:" + HexWord(E.Thread + 1) + ";";
  switch (E.Reason) {
    case StopEvent::Why::SoftwareBreak: Reply += "swbreak:;"; break;
    case StopEvent::Why::HardwareBreak: Reply += "hwbreak:;"; break;
    case StopEvent::Why::Watch:
      Reply += E.WatchKind == BreakKind::Read ? "rwatch:" : E.WatchKind == BreakKind::Access ? "awatch:" : "watch:";
      Reply += HexWord(E.WatchAddress) + ";";
      break;
    // Tells gdb that the library list has changed, so that it reads it again through qXfer.
    case StopEvent::Why::Library: Reply += "library:;"; break;
    case StopEvent::Why::Signal: break;
  }
  return Reply;
}

std::string Stub::Query(const std::string &Packet) {
  if (StartsWith(Packet, "qSupported")) {
    return "PacketSize=" + HexWord(kMaxPacket) +
           ";qXfer:features:read+;qXfer:libraries:read+;qXfer:exec-file:read+;swbreak+;hwbreak+;QStartNoAckMode+;"
           "vContSupported+";
  }
  if (StartsWith(Packet, "qXfer:")) {
    // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
    std::string_view Rest = std::string_view(Packet).substr(6);
    // For "qXfer:features:read:target.xml:0,100" the Object is "features", the Annex "target.xml"
    // and the range "0,100".
    const size_t A = Rest.find(':');
    if (A == std::string_view::npos) return "";
    const std::string_view Object = Rest.substr(0, A);
    Rest = Rest.substr(A + 1);
    if (!StartsWith(Rest, "read:")) return "";
    Rest = Rest.substr(5);
    const size_t B = Rest.find(':');
    if (B == std::string_view::npos) return Error(1);
    return Transfer(Object, Rest.substr(0, B), Rest.substr(B + 1));
  }
  if (Packet == "qfThreadInfo") {
    std::string Reply = "m";
    // Ids are sent from 1 up, since 0 means any thread: two threads give "m1,2". The "l" for
    // qsThreadInfo then ends the list.
    for (unsigned I = 0; I < mTarget.ThreadCount(); ++I) Reply += (I == 0 ? "" : ",") + HexWord(I + 1);
    return Reply;
  }
  if (Packet == "qsThreadInfo") return "l";
  if (Packet == "qC") return "QC" + HexWord(mLastStop.Thread + 1);
  // "1" says that gdb attached to something already running, so on quitting it detaches by default
  // instead of killing.
  if (Packet == "qAttached") return "1";
  if (StartsWith(Packet, "qThreadExtraInfo,")) {
    const int Thread = ThreadOf(std::string_view(Packet).substr(17));
    if (Thread < 0) return Error(1);
    const std::string Name = mTarget.ThreadName(unsigned(Thread));
    return ToHex(Name.data(), Name.size());
  }
  if (Packet == "qSymbol::") return "OK";
  return "";
}

std::string Stub::Transfer(std::string_view Object, std::string_view Annex, std::string_view Range) {
  const auto R = ParseAddressLength(Range);
  if (!R || R->HasRest) return Error(1);
  std::string Whole;
  if (Object == "features" && Annex == "target.xml") {
    Whole = TargetDescription();
  } else if (Object == "exec-file") {
    Whole = mTarget.Executable();
    if (Whole.empty()) return Error(0);
  } else if (Object == "libraries" && Annex.empty()) {
    // A fresh list when gdb starts reading it, the same one for the rest.
    if (R->Address == 0) mLibraries = mTarget.Libraries();
    Whole = mLibraries;
  } else {
    return Error(0);
  }
  // An offset at or past the end is an empty last part; it also must not reach substr, which
  // throws for an offset past the end.
  if (R->Address >= Whole.size()) return "l";
  const size_t Length = size_t(std::min<uint64_t>(R->Length, kMaxChunk));
  const std::string Part = Whole.substr(size_t(R->Address), Length);
  // 'm' means more follows, 'l' that this is the last part. Of 300 bytes read 256 at a time,
  // offset 0 gives 'm' and 256 bytes, offset 0x100 gives 'l' and 44.
  return (R->Address + Part.size() >= Whole.size() ? "l" : "m") + Part;
}

std::string Stub::ReadMemory(std::string_view Args) {
  const auto R = ParseAddressLength(Args);
  if (!R || R->HasRest || R->Address > 0xFFFFFFFFu) return Error(1);
  // A longer request is cut to what a reply can hold; gdb takes a short reply and asks for the
  // rest.
  const size_t Length = size_t(std::min<uint64_t>(R->Length, kMaxChunk));
  if (Length == 0) return "";
  std::vector<uint8_t> Bytes(Length);
  // The range may end exactly at 4 GiB: 0xFFFFFFFC with length 4 passes, with length 5 it fails.
  if (uint64_t(R->Address) + Length > 0x100000000ull || !mTarget.ReadMemory(R->Address, Bytes.data(), Length)) {
    return Error(0x0e);
  }
  return ToHex(Bytes.data(), Bytes.size());
}

std::string Stub::WriteMemory(std::string_view Args, bool Binary) {
  const auto R = ParseAddressLength(Args);
  if (!R || !R->HasRest || R->Address > 0xFFFFFFFFu || R->Length > kMaxPacket) return Error(1);
  std::vector<uint8_t> Bytes;
  if (Binary) {
    Bytes.assign(R->Rest.begin(), R->Rest.end());  // the reader took the escapes out
  } else if (!FromHex(R->Rest, Bytes)) {
    return Error(1);
  }
  // The data must be as long as announced: "1000,2:abcd" is two bytes in hex form.
  if (Bytes.size() != R->Length) return Error(1);
  // gdb tries an 'X' of length 0 to learn whether binary writes work; OK says they do, and the
  // target is not touched.
  if (Bytes.empty()) return "OK";
  if (R->Address + Bytes.size() > 0x100000000ull || !mTarget.WriteMemory(R->Address, Bytes.data(), Bytes.size())) {
    return Error(0x0e);
  }
  return "OK";
}

std::string Stub::Breakpoint(std::string_view Args, bool Insert) {
  // TYPE,ADDR,KIND[;conditions, which this stub does not announce]
  const size_t Comma = Args.find(',');
  // An empty Args has no comma, so the first test already refuses it and Args[0] is not read.
  if (Comma != 1 || Args[0] < '0' || Args[0] > '4') return "";
  std::string_view Rest = Args.substr(2);
  Rest = Rest.substr(0, Rest.find(';'));
  const auto R = ParseAddressLength(Rest);
  if (!R || R->HasRest || R->Address > 0xFFFFFFFFu || R->Length > 8) return Error(1);
  // The type digit is cast directly, so BreakKind must keep the protocol's numbering: 0 software,
  // 1 hardware, 2 write, 3 read, 4 access.
  const auto Kind = BreakKind(Args[0] - '0');
  const bool Done = Insert ? mTarget.InsertBreakpoint(Kind, R->Address, R->Length)
                           : mTarget.RemoveBreakpoint(Kind, R->Address, R->Length);
  return Done ? "OK" : Error(0x16);
}

// Fills in a ResumeAction and starts the target. Each error returns before mRunning is set, so the
// target stays stopped and gdb gets the error. "vCont;s:1;c" steps index 0 and lets the others
// run, whereas "vCont;s:1" alone keeps them stopped.
std::string Stub::ResumeFrom(const std::string &Packet) {
  ResumeAction Action;
  const char Kind = Packet[0];
  if (Kind == 'v') {
    // vCont;ACTION[:THREAD];...: the first action naming a thread for a
    // step is the step; an action without a thread applies to the rest.
    Action.OthersRun = false;
    std::string_view Rest = std::string_view(Packet).substr(6);
    while (!Rest.empty()) {
      const size_t End = Rest.find(';');
      const std::string_view Item = Rest.substr(0, End);
      Rest = End == std::string_view::npos ? std::string_view() : Rest.substr(End + 1);
      if (Item.empty()) return Error(1);
      const size_t Colon = Item.find(':');
      const char A = Item[0];
      if (A != 'c' && A != 'C' && A != 's' && A != 'S') return Error(1);
      int Thread = -1;
      if (Colon != std::string_view::npos) {
        Thread = ThreadOf(Item.substr(Colon + 1));
        if (Thread == -2) return Error(1);
      }
      if (A == 's' || A == 'S') {
        // A step without a thread applies to the one selected for registers.
        const int Stepped = Thread >= 0 ? Thread : int(mThreadForRegisters);
        if (Action.StepThread < 0) Action.StepThread = Stepped;
      } else if (Thread < 0) {
        Action.OthersRun = true;
      }
    }
  } else {
    // c [ADDR], C SIG[;ADDR], s [ADDR], S SIG[;ADDR]: signals are not
    // delivered to firmware; a resume address moves EIP first.
    std::string_view Rest = std::string_view(Packet).substr(1);
    if (Kind == 'C' || Kind == 'S') {
      const size_t Semi = Rest.find(';');
      // The signal number is skipped: "C05;1000" leaves "1000" as the resume address.
      Rest = Semi == std::string_view::npos ? std::string_view() : Rest.substr(Semi + 1);
    }
    if (!Rest.empty()) {
      const auto Address = ParseHexNumber(Rest);
      X86Registers R;
      if (!Address || !mTarget.ReadRegisters(mThreadForRegisters, R)) return Error(1);
      R.Eip = uint32_t(*Address);
      if (!mTarget.WriteRegisters(mThreadForRegisters, R)) return Error(1);
    }
    if (Kind == 's' || Kind == 'S') {
      Action.StepThread = int(mThreadForRegisters);
      Action.OthersRun = false;
    }
  }
  mRunning = true;
  // The target may stop again at once: ReportStop only queues the event, and this thread sends it
  // after the current packet is done.
  mTarget.Resume(Action);
  return "";
}

std::string Stub::Registers(bool Write, std::string_view Args) {
  X86Registers R;
  // A write reads first as well, because digits sent as 'x' keep the value they had.
  if (!mTarget.ReadRegisters(mThreadForRegisters, R)) return Error(0x0e);
  if (!Write) return EncodeRegisters(R);
  if (!DecodeRegisters(Args, R)) return Error(1);
  return mTarget.WriteRegisters(mThreadForRegisters, R) ? "OK" : Error(0x0e);
}

std::string Stub::OneRegister(bool Write, std::string_view Args) {
  const size_t Equals = Args.find('=');
  const auto Number = ParseHexNumber(Write ? Args.substr(0, Equals) : Args);
  if (!Number || *Number >= kRegisterCount || (Write && Equals == std::string_view::npos)) return Error(1);
  X86Registers R;
  if (!mTarget.ReadRegisters(mThreadForRegisters, R)) return Error(0x0e);
  if (!Write) {
    std::string Hex;
    EncodeRegister(R, unsigned(*Number), Hex);
    return Hex;
  }
  // "8=00100000" sets EIP to 0x1000, as the bytes come in memory order, lowest first. The other
  // registers go back to the target as they were read.
  if (!IsWritableRegister(unsigned(*Number)) || !DecodeRegister(Args.substr(Equals + 1), unsigned(*Number), R)) {
    return Error(1);
  }
  return mTarget.WriteRegisters(mThreadForRegisters, R) ? "OK" : Error(0x0e);
}

// Turns a wire id into an index: "1" is 0. -1 stands for any or all threads, and -2 for an id that
// is malformed or beyond ThreadCount; callers must tell the two apart.
int Stub::ThreadOf(std::string_view Id) const {
  if (Id == "-1" || Id == "0") return -1;
  const auto Number = ParseHexNumber(Id);
  if (!Number || *Number == 0 || *Number > mTarget.ThreadCount()) return -2;
  return int(*Number - 1);
}

void Stub::Send(const std::string &Payload) { SendRaw(Frame(Payload)); }

void Stub::SendRaw(const std::string &Bytes) {
  // Acknowledgements are not kept, so that a '-' from gdb repeats the last real packet.
  if (Bytes != "+" && Bytes != "-") mLastSent = Bytes;
  size_t Done = 0;
  while (Done < Bytes.size() && mClient >= 0) {
    // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection that gdb has closed would raise SIGPIPE, which by default ends the process.
    const ssize_t Sent = send(mClient, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (Sent < 0 && errno == EINTR) continue;
    if (Sent <= 0) return;  // the reader's end sees the connection go
    Done += size_t(Sent);
  }
}

}  // namespace Emu::Gdb
