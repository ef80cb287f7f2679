// DNS queries and responses: names that cannot be sent, and responses from outside with
// broken names, counts and lengths.
#include <DnsMessage.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace host_network;

TEST(DnsMessage, QueriesForSendableNamesOnly) {
  std::vector<uint8_t> Q;
  ASSERT_TRUE(BuildDnsQuery(0x1234, "target.test", Q));
  EXPECT_EQ(Q, (std::vector<uint8_t>{0x12, 0x34, 1,   0,   0, 1,   0,   0,   0,   0, 0, 0, 6, 't', 'a',
                                     'r',  'g',  'e', 't', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1}));
  EXPECT_TRUE(BuildDnsQuery(1, "target.test.", Q));
  for (const std::string &Bad : {std::string(""), std::string("a..b"), std::string(64, 'x') + ".test",
                                 std::string("sp ace.test"), std::string(254, 'a')})
    EXPECT_FALSE(BuildDnsQuery(1, Bad, Q)) << Bad;
}

// A response for "t" with the given answer records appended.
std::vector<uint8_t> Response(uint16_t Answers, std::vector<uint8_t> Records, uint8_t Rcode = 0) {
  std::vector<uint8_t> M = {0xAB,
                            0xCD,
                            0x81,
                            (uint8_t)(0x80 | Rcode),
                            0,
                            1,
                            (uint8_t)(Answers >> 8),
                            (uint8_t)Answers,
                            0,
                            0,
                            0,
                            0,
                            1,
                            't',
                            0,
                            0,
                            1,
                            0,
                            1};
  M.insert(M.end(), Records.begin(), Records.end());
  return M;
}

TEST(DnsMessage, ResponsesAreCheckedBeforeUse) {
  // A record: pointer to the question's name (offset 12), type A, class IN, TTL, length 4.
  std::vector<uint8_t> A = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
  std::vector<uint8_t> Cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 12};
  struct Case {
    const char *What;
    std::vector<uint8_t> Message;
    bool Good;
    size_t Addresses;
  } Cases[] = {
      {"one address", Response(1, A), true, 1},
      {"alias then address",
       Response(2,
                [&] {
                  std::vector<uint8_t> R = Cname;
                  R.insert(R.end(), A.begin(), A.end());
                  return R;
                }()),
       true, 1},
      {"name error", Response(0, {}, 3), true, 0},
      {"fewer records than counted", Response(2, A), false, 0},
      {"record past the end", Response(1, std::vector<uint8_t>(A.begin(), A.end() - 2)), false, 0},
      {"pointer forwards (a loop)", Response(1, {0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}), false,
       0},
      {"label past the end", Response(1, {9, 'x'}), false, 0},
      {"shorter than a header", std::vector<uint8_t>(11, 0x80), false, 0},
      {"a query, not a response",
       [&] {
         std::vector<uint8_t> M = Response(1, A);
         M[2] = 0x01;
         return M;
       }(),
       false, 0},
  };
  for (const Case &C : Cases) {
    DnsAnswer Answer;
    EXPECT_EQ(ParseDnsResponse(C.Message.data(), C.Message.size(), Answer), C.Good) << C.What;
    if (C.Good) EXPECT_EQ(Answer.Addresses.size(), C.Addresses) << C.What;
  }
  DnsAnswer Answer;
  std::vector<uint8_t> M = Response(1, A);
  ASSERT_TRUE(ParseDnsResponse(M.data(), M.size(), Answer));
  EXPECT_EQ(Answer.Id, 0xABCD);
  EXPECT_EQ(Answer.Addresses[0], (std::array<uint8_t, 4>{192, 0, 2, 7}));
}

}  // namespace

namespace {

// AAAA: the type in the query, and only 16-byte AAAA records taken from an answer.
TEST(DnsMessage, AaaaQueriesAndAnswers) {
  std::vector<uint8_t> Q;
  ASSERT_TRUE(BuildDnsQuery(7, "t", Q, 28));
  EXPECT_EQ(std::vector<uint8_t>(Q.end() - 4, Q.end()), (std::vector<uint8_t>{0, 28, 0, 1}));
  std::vector<uint8_t> Aaaa = {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 0x01, 0x0D, 0xB8};
  Aaaa.insert(Aaaa.end(), 11, 0);
  Aaaa.push_back(7);
  std::vector<uint8_t> Short = {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
  std::vector<uint8_t> Both = Aaaa;
  Both.insert(Both.end(), Short.begin(), Short.end());
  DnsAnswer Answer;
  ASSERT_TRUE(ParseDnsResponse(Response(2, Both).data(), Response(2, Both).size(), Answer));
  ASSERT_EQ(Answer.Addresses6.size(), 1u);
  EXPECT_EQ(Answer.Addresses6[0][0], 0x20);
  EXPECT_EQ(Answer.Addresses6[0][15], 7);
  EXPECT_TRUE(Answer.Addresses.empty());
}

// PTR: the name is read through compression pointers; a pointer forwards (which could
// loop) or a name past the record's data makes the response broken.
TEST(DnsMessage, PtrNamesAreReadSafely) {
  // Record data "host" then a pointer to the question's name "t" (offset 12).
  std::vector<uint8_t> Ptr = {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 60, 0, 7, 4, 'h', 'o', 's', 't', 0xC0, 12};
  DnsAnswer Answer;
  ASSERT_TRUE(ParseDnsResponse(Response(1, Ptr).data(), Response(1, Ptr).size(), Answer));
  EXPECT_EQ(Answer.Names, (std::vector<std::string>{"host.t"}));
  std::vector<uint8_t> Forward = Ptr;
  Forward[18] = 40;  // points past itself
  EXPECT_FALSE(ParseDnsResponse(Response(1, Forward).data(), Response(1, Forward).size(), Answer));
  std::vector<uint8_t> Long = Ptr;
  Long[11] = 5;  // the data ends inside the name
  Long.resize(Long.size() - 2);
  EXPECT_FALSE(ParseDnsResponse(Response(1, Long).data(), Response(1, Long).size(), Answer));
}

}  // namespace
