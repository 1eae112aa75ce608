// The 64-bit division, remainder and shift helpers of the images, through
// both calling conventions of each name set (MSVC: stdcall division, shifts
// in EDX:EAX and CL; libgcc: cdecl), against the host compiler's arithmetic on
// a table of edge values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#define STDCALL __attribute__((stdcall))

extern "C" {
uint64_t STDCALL TestAullDiv(uint64_t, uint64_t) __asm__("PeiTest_aulldiv");
uint64_t STDCALL TestAullRem(uint64_t, uint64_t) __asm__("PeiTest_aullrem");
int64_t STDCALL TestAllDiv(int64_t, int64_t) __asm__("PeiTest_alldiv");
int64_t STDCALL TestAllRem(int64_t, int64_t) __asm__("PeiTest_allrem");
uint64_t TestUDivDi3(uint64_t, uint64_t) __asm__("PeiTest__udivdi3");
uint64_t TestUModDi3(uint64_t, uint64_t) __asm__("PeiTest__umoddi3");
uint64_t TestUDivModDi4(uint64_t, uint64_t, uint64_t *) __asm__("PeiTest__udivmoddi4");
int64_t TestDivDi3(int64_t, int64_t) __asm__("PeiTest__divdi3");
int64_t TestModDi3(int64_t, int64_t) __asm__("PeiTest__moddi3");
int64_t TestDivModDi4(int64_t, int64_t, int64_t *) __asm__("PeiTest__divmoddi4");
uint64_t TestAshlDi3(uint64_t, int32_t) __asm__("PeiTest__ashldi3");
uint64_t TestLshrDi3(uint64_t, int32_t) __asm__("PeiTest__lshrdi3");
int64_t TestAshrDi3(int64_t, int32_t) __asm__("PeiTest__ashrdi3");
}

namespace {

constexpr uint64_t kEdgeValues[] = {
    0, 1, 2, 3, 7, 10, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
    0x100000000, 0x100000001, 0x1FFFFFFFF, 0x123456789ABCDEF0, 0x0FEDCBA987654321, 0x7FFFFFFFFFFFFFFF,
    0x8000000000000000, 0x8000000000000001, 0xC000000000000000, 0xFFFFFFFF00000000, 0xFFFFFFFFFFFFFFFE,
    0xFFFFFFFFFFFFFFFF,
};

// The MSVC register-convention shifts: value in EDX:EAX, count in CL; ECX
// must come back as it went in.
uint64_t CallShift(void (*Helper)(), uint64_t Value, uint32_t Count, uint32_t &EcxAfter) {
  uint64_t Result = Value;
  uint32_t Ecx = Count | 0xABCDEF00u;
  __asm__ volatile("call *%2" : "+A"(Result), "+c"(Ecx) : "r"(Helper) : "memory", "cc");
  EcxAfter = Ecx;
  return Result;
}

extern "C" void TestAllShl() __asm__("PeiTest_allshl");
extern "C" void TestAllShr() __asm__("PeiTest_allshr");
extern "C" void TestAullShr() __asm__("PeiTest_aullshr");

TEST(Int64Helpers, UnsignedDivisionAndRemainderMatchTheHost) {
  for (uint64_t Dividend : kEdgeValues) {
    for (uint64_t Divisor : kEdgeValues) {
      if (Divisor == 0)
        continue;
      SCOPED_TRACE(testing::Message() << std::hex << Dividend << " / " << Divisor);
      const uint64_t Quotient = Dividend / Divisor;
      const uint64_t Remainder = Dividend % Divisor;
      EXPECT_EQ(TestAullDiv(Dividend, Divisor), Quotient);
      EXPECT_EQ(TestAullRem(Dividend, Divisor), Remainder);
      EXPECT_EQ(TestUDivDi3(Dividend, Divisor), Quotient);
      EXPECT_EQ(TestUModDi3(Dividend, Divisor), Remainder);
      uint64_t Rest = 0;
      EXPECT_EQ(TestUDivModDi4(Dividend, Divisor, &Rest), Quotient);
      EXPECT_EQ(Rest, Remainder);
    }
  }
}

TEST(Int64Helpers, SignedDivisionAndRemainderMatchTheHost) {
  std::vector<int64_t> Values;
  for (uint64_t Value : kEdgeValues) {
    Values.push_back(int64_t(Value));
    Values.push_back(-int64_t(Value & 0x7FFFFFFFFFFFFFFF));
  }
  for (int64_t Dividend : Values) {
    for (int64_t Divisor : Values) {
      if (Divisor == 0 || (Dividend == std::numeric_limits<int64_t>::min() && Divisor == -1))
        continue;
      SCOPED_TRACE(testing::Message() << Dividend << " / " << Divisor);
      EXPECT_EQ(TestAllDiv(Dividend, Divisor), Dividend / Divisor);
      EXPECT_EQ(TestAllRem(Dividend, Divisor), Dividend % Divisor);
      EXPECT_EQ(TestDivDi3(Dividend, Divisor), Dividend / Divisor);
      EXPECT_EQ(TestModDi3(Dividend, Divisor), Dividend % Divisor);
      int64_t Rest = 0;
      EXPECT_EQ(TestDivModDi4(Dividend, Divisor, &Rest), Dividend / Divisor);
      EXPECT_EQ(Rest, Dividend % Divisor);
    }
  }
}

// What the host leaves undefined has a defined answer here: no fault, the
// quotient with every bit set for a zero divisor (the signed one -1 or 1 by
// the dividend's sign) and the dividend as remainder; the most negative value
// divided by -1 wraps to itself.
TEST(Int64Helpers, ZeroDivisorAndOverflowGiveTheDocumentedResults) {
  constexpr int64_t kMinimum = std::numeric_limits<int64_t>::min();
  for (uint64_t Dividend : kEdgeValues) {
    EXPECT_EQ(TestAullDiv(Dividend, 0), ~0ull);
    EXPECT_EQ(TestAullRem(Dividend, 0), Dividend);
    EXPECT_EQ(TestAllRem(int64_t(Dividend), 0), int64_t(Dividend));
    EXPECT_EQ(TestAllDiv(int64_t(Dividend), 0), int64_t(Dividend) < 0 ? 1 : -1);
  }
  EXPECT_EQ(TestAllDiv(kMinimum, -1), kMinimum);
  EXPECT_EQ(TestAllRem(kMinimum, -1), 0);
}

TEST(Int64Helpers, ShiftsMatchTheHostAndShiftEverythingOutPast63) {
  for (uint64_t Value : kEdgeValues) {
    for (uint32_t Count = 0; Count < 72; ++Count) {
      SCOPED_TRACE(testing::Message() << std::hex << Value << " by " << std::dec << Count);
      const uint64_t Left = Count < 64 ? Value << Count : 0;
      const uint64_t Right = Count < 64 ? Value >> Count : 0;
      const int64_t Arithmetic = Count < 64 ? int64_t(Value) >> Count : (int64_t(Value) < 0 ? -1 : 0);
      uint32_t Ecx = 0;
      EXPECT_EQ(CallShift(TestAllShl, Value, Count, Ecx), Left);
      EXPECT_EQ(Ecx, Count | 0xABCDEF00u);
      EXPECT_EQ(CallShift(TestAullShr, Value, Count, Ecx), Right);
      EXPECT_EQ(Ecx, Count | 0xABCDEF00u);
      EXPECT_EQ(int64_t(CallShift(TestAllShr, Value, Count, Ecx)), Arithmetic);
      EXPECT_EQ(TestAshlDi3(Value, int32_t(Count)), Left);
      EXPECT_EQ(TestLshrDi3(Value, int32_t(Count)), Right);
      EXPECT_EQ(TestAshrDi3(int64_t(Value), int32_t(Count)), Arithmetic);
    }
  }
}

} // namespace
