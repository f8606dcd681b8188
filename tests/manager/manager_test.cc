// The client library's manager calls against the test daemon (login,
// replies, pieces of long lines, failures) and against a scripted peer that
// sends what the protocol does not allow.

#include "manager/wz_manager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "manager/wz_md5.h"
#include "tests/manager/manager_daemon.h"
#include "tests/support/test_support.h"

namespace {

using wz_test::ManagerDaemon;
using wz_test::md5_hex;

// A handle that is closed at the end of the scope.
struct Handle {
  // The test owns this memory, so the error fields can still be read through storage after the
  // handle is closed. It must stay declared before m, whose initializer uses it.
  wuzel_manager storage;
  wuzel_manager* m = wuzel_manager_init(&storage);
  ~Handle() { wuzel_manager_close(m); }
};

// Each test gets its own daemon and a password file with two users: alice with a real password,
// and nobody with the digest of the empty text.
class ManagerTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the daemon is already listening when the file
  // is written; no test connects until it is there.
  ManagerTest() {
    wz_test::write_file(passwords_, "alice:" + md5_hex("wonderland") + "\nnobody:" + md5_hex("") + "\n");
  }

  // Connects and logs in as alice.
  void connect(Handle& h) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // with an unconnected handle.
    ASSERT_EQ(wuzel_manager_connect(h.m, "127.0.0.1", "alice", "wonderland", daemon_.port()), h.m)
        << h.m->error_text;
  }

  // Every piece of the reply to command, fetched with a buffer of size;
  // with `ended`, whether each ended its line.
  std::vector<std::string> pieces(Handle& h, const std::string& command, size_t size,
                                  std::vector<bool>* ended = nullptr) {
    std::vector<std::string> got;
    EXPECT_EQ(wuzel_manager_command(h.m, command.data(), command.size()), 0) << h.m->error_text;
    std::vector<char> buffer(size);
    // A reply without lines is done as soon as the command returns, and the result is then empty.
    while (!h.m->reply_done) {
      if (wuzel_manager_fetch_line(h.m, buffer.data(), size)) {
        ADD_FAILURE() << h.m->error_text;
        // A failed fetch can leave reply_done false, as after a lost connection, so without this
        // the loop might not end.
        break;
      }
      // The length comes from the handle, not from a search for the terminator, so NUL bytes
      // within a line survive.
      got.emplace_back(buffer.data(), h.m->fetched_length);
      if (ended) ended->push_back(h.m->line_ended);
    }
    return got;
  }

  // The order of these three matters: the path is made from the folder, and the daemon is started
  // with the path.
  wz_test::TempDir dir_;
  std::string passwords_ = dir_.file("passwords");
  ManagerDaemon daemon_{passwords_};
};

TEST_F(ManagerTest, LoginIsCheckedAgainstThePasswordFile) {
  struct Case {
    const char* user;
    const char* password;  // null: none
    bool accepted;
  };
  // A null and an empty password must act alike: both are refused for alice, and null is enough
  // for nobody. The near misses differ in the case of one letter or lack the last letter of the
  // name.
  static const Case kCases[] = {
      {"alice", "wonderland", true},
      {"alice", "wonderlanD", false},
      {"alice", nullptr, false},
      {"alice", "", false},
      {"nobody", nullptr, true},  // the file holds the digest of the empty text
      {"root", nullptr, false},   // the defaults get no special access
      {"root", "wonderland", false},
      {"alic", "wonderland", false},
  };
  for (const Case& c : kCases) {
    // A null password is replaced here because a std::string cannot be built from a null pointer.
    SCOPED_TRACE(std::string(c.user) + "/" + (c.password ? c.password : "(none)"));
    Handle h;
    wuzel_manager* result = wuzel_manager_connect(h.m, "127.0.0.1", c.user, c.password, daemon_.port());
    if (c.accepted) {
      EXPECT_EQ(result, h.m) << h.m->error_text;
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(h.m->error_number, ManagerDaemon::kAccessDenied);
      EXPECT_EQ(std::string(h.m->error_text), "Access denied for user '" + std::string(c.user) + "'");
      // A refused handle is not connected.
      EXPECT_NE(wuzel_manager_command(h.m, "empty\n", 6), 0);
      EXPECT_EQ(h.m->error_number, WZM_ERR_STATE);
    }
  }
}

TEST_F(ManagerTest, NeitherPasswordNorItsDigestCrossesTheWire) {
  // Two logins with the same name and password, each closed at the end of its turn, so that only
  // the nonce can make their responses differ.
  for (int i = 0; i < 2; i++) {
    Handle h;
    connect(h);
  }
  std::string wire = daemon_.received();
  EXPECT_EQ(wire.find("wonderland"), std::string::npos);
  EXPECT_EQ(wire.find(md5_hex("wonderland")), std::string::npos);
  // Each connection's nonce differs, so the two responses do too.
  std::vector<std::string> logins;
  // The step of 6 is the length of "LOGIN ", which moves the search past the match just taken;
  // each entry stops before its line break.
  for (size_t at = 0; (at = wire.find("LOGIN ", at)) != std::string::npos; at += 6)
    logins.push_back(wire.substr(at, wire.find('\n', at) - at));
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_NE(logins[0], logins[1]);
  // Skips "LOGIN " and the 32 digits of the response, 38 characters in all, which leaves the space
  // and the user name.
  EXPECT_EQ(logins[0].substr(6 + WZ_MD5_HEX_LENGTH), " alice");
}

TEST_F(ManagerTest, RepliesAndTheEndOfReplyFlag) {
  Handle h;
  connect(h);
  // No reply is pending after a login, so the flag is already set and a command may be sent.
  EXPECT_TRUE(h.m->reply_done);

  ASSERT_EQ(wuzel_manager_command(h.m, "echo hi\n", 8), 0);
  EXPECT_FALSE(h.m->reply_done);
  char line[WZM_INPUT_SIZE];
  ASSERT_EQ(wuzel_manager_fetch_line(h.m, line, sizeof line), 0);
  EXPECT_STREQ(line, "hi");
  // Fetching the last line sets the flag in the same call; no further fetch is needed to learn
  // that the reply is over.
  EXPECT_TRUE(h.m->reply_done);

  ASSERT_EQ(wuzel_manager_command(h.m, "empty\n", 6), 0);
  EXPECT_TRUE(h.m->reply_done);

  EXPECT_EQ(pieces(h, "lines 3\n", 4096), (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  // A command without its "\n" (the last line of a script) is a command
  // all the same.
  EXPECT_EQ(pieces(h, "echo last", 4096), std::vector<std::string>{"last"});
  // The entry holds the command as received, so the missing line break shows that none was added
  // on the way.
  EXPECT_EQ(daemon_.transcript().back(), "command echo last");
  // A reply is bytes: a NUL in it is handed over, and counted.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs: the expected line is four bytes long, where a plain
  // literal would stop after "a".
  EXPECT_EQ(pieces(h, "echo a\0b\0\n"s, 4096), std::vector<std::string>{"a\0b\0"s});
  // The smallest usable buffer holds one byte and the terminator, so this one-byte line fits in a
  // single piece.
  EXPECT_EQ(pieces(h, "echo \0\n"s, 2), (std::vector<std::string>{"\0"s}));
}

TEST_F(ManagerTest, LongLinesArriveInPiecesOfTheBuffer) {
  struct Case {
    size_t line_length;
    size_t buffer_size;
    std::vector<size_t> piece_lengths;
  };
  // A piece holds at most one byte less than the buffer, which also takes a terminator: 5000 bytes
  // in a buffer of 4096 come as 4095 and 905. A line of 8190 is exactly two full pieces, with no
  // empty third, while an empty line still gives one piece of length 0. The longest line, 65536
  // bytes, makes 16 pieces of 4095 (65520) and one of 16.
  static const Case kCases[] = {
      {5000, 4096, {4095, 905}}, {4095, 4096, {4095}}, {4096, 4096, {4095, 1}},
      {8190, 4096, {4095, 4095}}, {6, 3, {2, 2, 2}},   {0, 2, {0}},
      {1, 2, {1}},
      // The longest line a reply may hold, in pieces of every kind.
      {WZM_LINE_MAX, 4096, {4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095,
                            4095, 4095, 16}},
      {WZM_LINE_MAX, WZM_LINE_MAX + 1, {WZM_LINE_MAX}},
      {WZM_LINE_MAX, WZM_LINE_MAX + 100, {WZM_LINE_MAX}},
  };
  Handle h;
  connect(h);
  for (const Case& c : kCases) {
    SCOPED_TRACE("line of " + std::to_string(c.line_length) + ", buffer of " + std::to_string(c.buffer_size));
    std::string expected;
    // The alphabet repeats every 26 bytes and 4095 is not a multiple of 26, so swapping a full
    // piece with a shorter one, or losing one, shifts the letters and shows in the joined text.
    for (size_t i = 0; i < c.line_length; i++) expected += static_cast<char>('a' + i % 26);
    std::vector<bool> ended;
    std::vector<std::string> got =
        pieces(h, "long " + std::to_string(c.line_length) + "\n", c.buffer_size, &ended);
    // Only the last piece ends the line.
    std::vector<bool> last_only(got.size(), false);
    // Calling back() on an empty vector is undefined, and pieces returns one when the first fetch
    // fails.
    if (!got.empty()) last_only.back() = true;
    EXPECT_EQ(ended, last_only);
    std::vector<size_t> lengths;
    std::string joined;
    for (const std::string& piece : got) {
      lengths.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(lengths, c.piece_lengths);
    EXPECT_EQ(joined, expected);
  }
  // A command far larger than a socket's buffer goes whole (the daemon
  // does not know it).
  std::string text = wz_test::random_bytes(300000, 43);
  // Maps each byte into the range from '!' to 'z', for example 100 to 33 + 10, which is '+'. The
  // text then has no space, NUL or line break and stays one unknown word.
  for (char& c : text) c = static_cast<char>('!' + static_cast<unsigned char>(c) % 90);
  EXPECT_NE(wuzel_manager_command(h.m, text.data(), text.size()), 0);
  EXPECT_EQ(h.m->error_number, ManagerDaemon::kUnknownCommand);
  EXPECT_EQ(daemon_.transcript().back(), "command " + text);
  // The connection is still in step: the next reply is whole.
  EXPECT_EQ(pieces(h, "lines 2\n", 4096), (std::vector<std::string>{"line 1", "line 2"}));
}

TEST_F(ManagerTest, ALineOverTheLimitEndsTheConnection) {
  struct Case {
    size_t size;
    size_t handed_over;  // the whole pieces before the one that would pass the limit
  };
  // The line is one byte over the limit. With a buffer of 4096, 16 pieces (65520 bytes) are handed
  // over and the last 17 bytes are refused. With room for 65536 bytes the first piece would reach
  // the limit without ending the line, and with room for 65537 the whole line would fit; both are
  // refused before anything is handed over.
  for (auto [size, whole_pieces] : {Case{4096, 16 * 4095}, Case{WZM_LINE_MAX + 1, 0}, Case{WZM_LINE_MAX + 2, 0}}) {
    SCOPED_TRACE(size);
    Handle h;
    connect(h);
    ASSERT_EQ(wuzel_manager_command(h.m, "long 65537\n", 11), 0);
    std::vector<char> buffer(size);
    size_t handed_over = 0;
    int result;
    while ((result = wuzel_manager_fetch_line(h.m, buffer.data(), size)) == 0) {
      // The line never ends within the limit, so no piece that is handed over may mark the reply
      // as done.
      ASSERT_FALSE(h.m->reply_done);
      handed_over += h.m->fetched_length;
    }
    // The piece that would go past the limit is not handed over.
    EXPECT_EQ(handed_over, whole_pieces);
    EXPECT_EQ(h.m->error_number, WZM_ERR_PROTOCOL);
    EXPECT_STREQ(h.m->error_text, "Wuzel manager sent a reply line longer than 65536 bytes");
    // The rest of the long line was not consumed, so a later reply could not be told from it; the
    // handle must count as disconnected.
    EXPECT_NE(wuzel_manager_command(h.m, "empty\n", 6), 0);
    EXPECT_STREQ(h.m->error_text, "Not connected to Wuzel manager");
  }
}

TEST_F(ManagerTest, FailuresSetTheErrorAndLeaveTheFlagRight) {
  Handle h;
  connect(h);
  EXPECT_NE(wuzel_manager_command(h.m, "error\n", 6), 0);
  EXPECT_EQ(h.m->error_number, ManagerDaemon::kCommandFailed);
  EXPECT_STREQ(h.m->error_text, "The command failed as asked");
  // A refused command has no lines to fetch, so the flag is set and the fetch below is a state
  // error, not a wait for data.
  EXPECT_TRUE(h.m->reply_done);

  char line[16];
  EXPECT_NE(wuzel_manager_fetch_line(h.m, line, sizeof line), 0);
  EXPECT_EQ(h.m->error_number, WZM_ERR_STATE);

  // Neither a second command during a pending reply nor a fetch into a buffer with room for the
  // terminator alone may consume anything: both lines must still arrive afterwards.
  ASSERT_EQ(wuzel_manager_command(h.m, "lines 2\n", 8), 0);
  EXPECT_NE(wuzel_manager_command(h.m, "empty\n", 6), 0);
  EXPECT_EQ(h.m->error_number, WZM_ERR_STATE);
  EXPECT_NE(wuzel_manager_fetch_line(h.m, line, 1), 0);
  EXPECT_EQ(h.m->error_number, WZM_ERR_ARGUMENT);
  EXPECT_EQ(wuzel_manager_fetch_line(h.m, line, sizeof line), 0);
  EXPECT_EQ(wuzel_manager_fetch_line(h.m, line, sizeof line), 0);
  EXPECT_TRUE(h.m->reply_done);

  ASSERT_EQ(wuzel_manager_command(h.m, "drop\n", 5), 0);
  ASSERT_EQ(wuzel_manager_fetch_line(h.m, line, sizeof line), 0);
  EXPECT_STREQ(line, "line 1");
  EXPECT_NE(wuzel_manager_fetch_line(h.m, line, sizeof line), 0);
  EXPECT_EQ(h.m->error_number, WZM_ERR_LOST);
  // The flag stays false when the connection is lost midway, which lets a caller tell a cut reply
  // from a complete one.
  EXPECT_FALSE(h.m->reply_done);
}

TEST_F(ManagerTest, ConnectFailures) {
  unsigned free_port = wz_test::unused_loopback_port();

  struct Case {
    const char* host;
    const char* user;
    unsigned port;
    int error_number;
    const char* error_text;
  };
  // The first case reports the system's own error number and text. The others are argument errors:
  // a line break in the name would split the login line, and 0 and 65536 lie just outside the
  // valid ports 1 to 65535.
  const Case cases[] = {
      {"127.0.0.1", "alice", free_port, ECONNREFUSED, "Connection refused"},
      {"127.0.0.1", "al\nice", daemon_.port(), WZM_ERR_ARGUMENT, "The user name must be given, without a line break"},
      {"127.0.0.1", "alice", 0, WZM_ERR_ARGUMENT, "Port 0 is out of range"},
      {"127.0.0.1", "alice", 65536, WZM_ERR_ARGUMENT, "Port 65536 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_text);
    Handle h;
    EXPECT_EQ(wuzel_manager_connect(h.m, c.host, c.user, "wonderland", c.port), nullptr);
    EXPECT_EQ(h.m->error_number, c.error_number);
    EXPECT_STREQ(h.m->error_text, c.error_text);
  }
  // No line of a refused user name reached the daemon.
  EXPECT_EQ(daemon_.received().find("al\nice"), std::string::npos);
}

TEST_F(ManagerTest, TheDefaultHostNameIsTheLocalMachine) {
  Handle h;
  EXPECT_EQ(wuzel_manager_connect(h.m, nullptr, "alice", "wonderland", daemon_.port()), h.m) << h.m->error_text;
  // Given no storage, init allocates the handle itself, and close has to free it.
  wuzel_manager* m = wuzel_manager_init(nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->reply_done);
  EXPECT_EQ(wuzel_manager_close(m), 0);  // the leak checker sees it freed
}

TEST(ManagerPeerTest, WhatTheProtocolDoesNotAllowIsRefused) {
  const std::string greeting = wz_test::scripted_greeting();
  struct Case {
    std::string script;
    bool connects;  // else the failure is the connect's
    int error_number;
    std::string error_text;
  };
  // Scripts fail at the greeting, at the login's answer or at the command's reply; connects is
  // true just for the last group. The numbers sit at the edges: 2147483648 is one more than a
  // signed 32-bit integer holds, and 4294967296 one more than an unsigned one. The 1000-byte
  // message must be cut to the size of the error text less its terminator.
  const Case cases[] = {
      {"", false, WZM_ERR_LOST, "Lost connection to Wuzel manager"},
      {"HELLO\n", false, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected greeting"},
      {"WZMANAGER 1 0123\n", false, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected greeting"},
      {"WZMANAGER 1 " + std::string(32, 'G') + "\n", false, WZM_ERR_PROTOCOL,
       "Wuzel manager sent an unexpected greeting"},
      {"WZMANAGER 2 " + std::string(32, '7') + "\n", false, WZM_ERR_PROTOCOL,
       "Wuzel manager sent an unexpected greeting"},
      // A daemon that takes no more connections says so instead.
      {"ERR 2004 Too many connections\n", false, 2004, "Too many connections"},
      {"ERR x Too many connections\n", false, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {std::string(5000, 'W'), false, WZM_ERR_PROTOCOL, "Wuzel manager sent too long a line"},
      {greeting + "ERR 7 nope\n", false, 7, "nope"},
      {greeting + "ERR x nope\n", false, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {greeting + "ERR 2147483648 nope\n", false, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {greeting + "YES\n", false, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {greeting + "OK\nREPLY 4294967296\n", true, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {greeting + "OK\nREPLY -1\n", true, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {greeting + "OK\nREPLY 1x\n", true, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {greeting + "OK\nREPLY \n", true, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line"},
      {greeting + "OK\nERR 12 out of memory\n", true, 12, "out of memory"},
      {greeting + "OK\nERR 99 " + std::string(1000, 'e') + "\n", true, 99, std::string(WZM_ERROR_TEXT_SIZE - 1, 'e')},
      {greeting + "OK\n", true, WZM_ERR_LOST, "Lost connection to Wuzel manager"},
  };
  for (const Case& c : cases) {
    // Cuts the script so that the 5000-byte one does not flood a failure message.
    SCOPED_TRACE(c.script.substr(0, 80));
    int result;
    Handle h;
    {
      // Only the fast part is given, so the peer sends the whole script at once and ends its side;
      // the answers may already be waiting before the client asks.
      wz_test::ScriptedPeer peer({c.script});
      wuzel_manager* connected = wuzel_manager_connect(h.m, "127.0.0.1", "alice", "x", peer.port());
      EXPECT_EQ(connected != nullptr, c.connects) << h.m->error_text;
      // The -1 stands for a failed connect, so the check for a nonzero result below holds for both
      // kinds of case.
      result = connected ? wuzel_manager_command(h.m, "empty\n", 6) : -1;
      // Closed before the peer goes out of scope, since the peer goes on reading until the client
      // closes. Clearing the pointer keeps the destructor of Handle from closing the same handle
      // twice.
      wuzel_manager_close(h.m);
      h.m = nullptr;
    }
    EXPECT_NE(result, 0);
    // Read from storage because m is null by now; this also requires that closing leaves the
    // recorded error in place.
    EXPECT_EQ(h.storage.error_number, c.error_number);
    EXPECT_EQ(std::string(h.storage.error_text), c.error_text);
  }
}

}  // namespace
