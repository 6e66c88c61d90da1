#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/rfb_proxy.h"

using namespace saalwacht::protocol;

namespace {

std::string u32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// A 3.8 SecurityResult "failed" with its reason.
std::string refusal(const std::string& reason) { return u32(1) + u32(std::uint32_t(reason.size())) + reason; }

const std::string kChallenge = "0123456789abcdef";

// A stand-in for DES: what matters here is that the server gets the answer
// to its own challenge (the real DES is checked in crypto/ and end to end).
std::array<std::uint8_t, 16> fakeAnswer(const std::array<std::uint8_t, 16>& challenge) {
  auto answer = challenge;
  for (auto& byte : answer) byte ^= 0x5a;
  return answer;
}
std::string answerText() {
  std::string text = kChallenge;
  for (auto& c : text) c = char(c ^ 0x5a);
  return text;
}

struct Run {
  std::string toServer, toClient;
  RfbProxy::State state;
};

// The console greets and chooses, the server speaks, the console sends its
// ClientInit and the server its ServerInit; byte by byte or all at once.
Run play(const std::string& client, const std::string& server, bool acceptNone, bool byteByByte) {
  RfbProxy proxy({fakeAnswer, acceptNone});
  Run run;
  auto feed = [&](const std::string& bytes, bool toServerSide) {
    const std::size_t step = byteByByte ? 1 : bytes.size();
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      if (toServerSide) {
        proxy.fromServer(std::string_view(bytes).substr(i, step));
      } else {
        proxy.fromClient(std::string_view(bytes).substr(i, step));
      }
      run.toServer += proxy.takeToServer();
      run.toClient += proxy.takeToClient();
    }
  };
  run.toClient += proxy.takeToClient();
  feed(client, false);
  feed(server, true);
  feed("\x01", false);      // ClientInit: shared
  feed("SERVERINIT", true);  // and what follows it
  run.state = proxy.state();
  return run;
}

}  // namespace

TEST(RfbProxy, HandshakesWithTheServerAndOffersNoneToTheConsole) {
  using State = RfbProxy::State;
  const std::string v8 = "RFB 003.008\n", v7 = "RFB 003.007\n", v3 = "RFB 003.003\n";
  const std::string none38 = v8 + "\x01";  // a 3.8 console choosing None
  struct Case {
    const char* name;
    std::string client, server;
    bool acceptNone;
    State state;
    std::string toServer;  // when relaying
    std::string toClient;  // when relaying, or when the failure's reason is known
  };
  const std::string relayedClient = v8 + "\x01\x01" + u32(0) + "SERVERINIT";
  const Case cases[] = {
      {"3.8 server", none38, v8 + "\x02\x01\x02" + kChallenge + u32(0), false, State::Relaying,
       v8 + "\x02" + answerText() + "\x01", relayedClient},
      {"3.7 server", none38, v7 + "\x01\x02" + kChallenge + u32(0), false, State::Relaying,
       v7 + "\x02" + answerText() + "\x01", relayedClient},
      {"3.3 server", none38, v3 + u32(2) + kChallenge + u32(0), false, State::Relaying, v3 + answerText() + "\x01",
       relayedClient},
      {"later 3.x server spoken to as 3.8", none38, "RFB 003.889\n" + std::string("\x01\x02") + kChallenge + u32(0),
       false, State::Relaying, v8 + "\x02" + answerText() + "\x01", relayedClient},
      {"3.3 console", v3, v8 + "\x01\x02" + kChallenge + u32(0), false, State::Relaying,
       v8 + "\x02" + answerText() + "\x01", v8 + u32(1) + "SERVERINIT"},
      {"3.7 console", v7 + "\x01", v8 + "\x01\x02" + kChallenge + u32(0), false, State::Relaying,
       v8 + "\x02" + answerText() + "\x01", v8 + "\x01\x01" + "SERVERINIT"},
      {"wrong password, 3.8", none38, v8 + "\x01\x02" + kChallenge + u32(1) + u32(3) + "bad", false, State::Failed,
       "", v8 + "\x01\x01" + refusal("the VNC server refused the connection: bad")},
      {"wrong password, 3.3", none38, v3 + u32(2) + kChallenge + u32(1), false, State::Failed, "",
       v8 + "\x01\x01" + refusal("the VNC server refused the password")},
      {"server refuses at once", none38, v8 + std::string(1, '\0') + u32(4) + "busy", false, State::Failed, "", ""},
      {"no RFB", none38, "HTTP/1.1 400 Bad Request\r\n\r\n", false, State::Failed, "", ""},
      {"RFB 4", none38, "RFB 004.001\n", false, State::Failed, "", ""},
      {"None only, not accepted", none38, v8 + "\x01\x01", false, State::Failed, "", ""},
      {"None only, accepted", none38, v8 + "\x01\x01" + u32(0), true, State::Relaying, v8 + "\x01\x01",
       relayedClient},
      {"3.3 None, accepted", none38, v3 + u32(1), true, State::Relaying, v3 + "\x01", relayedClient},
      {"3.3 None, not accepted", none38, v3 + u32(1), false, State::Failed, "", ""},
      {"unknown types only", none38, v8 + "\x02\x10\x13", true, State::Failed, "", ""},
      {"endless reason", none38, v8 + std::string(1, '\0') + u32(1u << 30), false, State::Failed, "", ""},
      {"console speaks no RFB", "GET / HTTP/1.1\r\n", v8 + "\x01\x02" + kChallenge + u32(0), false, State::Failed,
       "", v8},
      {"console asks for a password", v8 + "\x02", v8 + "\x01\x02" + kChallenge + u32(0), false, State::Failed, "",
       v8 + "\x01\x01"},
  };
  for (const auto& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", at once"));
      const auto run = play(c.client, c.server, c.acceptNone, byteByByte);
      EXPECT_EQ(run.state, c.state);
      // After a failure the server's connection is closed, whatever it got.
      if (c.state == State::Relaying) {
        EXPECT_EQ(run.toServer, c.toServer);
      }
      if (!c.toClient.empty()) {
        EXPECT_EQ(run.toClient, c.toClient);
      } else if (c.client == none38) {
        // A 3.8 console that chose None is told that it failed, and why.
        const std::string told = v8 + "\x01\x01" + u32(1);
        ASSERT_EQ(run.toClient.substr(0, told.size()), told);
        const std::string reason = run.toClient.substr(told.size());
        ASSERT_GE(reason.size(), 4u);
        EXPECT_EQ(reason.size() - 4, std::uint8_t(reason[3]) | std::size_t(std::uint8_t(reason[2])) << 8);
      }
    }
  }
}

TEST(RfbProxy, HoldsBoundedBytesBeforeRelaying) {
  RfbProxy proxy({fakeAnswer, false});
  proxy.fromClient("RFB 003.008\n\x01");
  // The server has not answered: a console that keeps sending fails.
  std::string flood(RfbProxy::kMaxHeld + 1, 'x');
  proxy.fromClient(flood);
  EXPECT_EQ(proxy.state(), RfbProxy::State::Failed);

  RfbProxy quiet({fakeAnswer, false});
  quiet.fromServer("RFB 003.008\n\x01\x02" + kChallenge + u32(0));
  quiet.fromServer(std::string(RfbProxy::kMaxHeld + 1, 'y'));  // the console has not chosen yet
  EXPECT_EQ(quiet.state(), RfbProxy::State::Failed);
}
