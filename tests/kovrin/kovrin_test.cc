// kovrin run as a program against the test daemon on an ephemeral loopback
// port: the echo of commands and replies, long lines, failures and their
// statuses, options files, and where the password shows and where not.
// Against scripted peers: daemons that stall, trickle, never end a line or
// send control characters; each run ends within its timeout with its
// message (the harness bounds the run; nothing here is timed).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/manager/manager_daemon.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using wz_test::ManagerDaemon;
using wz_test::md5_hex;
using wz_test::ScriptedPeer;

// kovrin started with its standard input on a pipe the test holds, so that
// it stays connected while the test looks at the process.
class Running {
 public:
  Running(const wz_test::TempDir& dir, const std::vector<std::string>& args)
      : out_(dir.file("stdout")), err_(dir.file("stderr")) {
    int input[2];
    if (pipe2(input, O_CLOEXEC)) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{"kovrin"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string path = wz_test::built_program("programs/kovrin/kovrin");
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ)) abort();
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    input_ = input[1];
  }
  ~Running() {
    if (input_ >= 0) finish("");
  }

  pid_t pid() const { return pid_; }

  // Writes input to the program, keeping its standard input open.
  void write_input(const std::string& input) {
    for (size_t done = 0; done < input.size();) {
      ssize_t n = write(input_, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  // Whether the program ends within `limit`; when it does not it is
  // killed, and finish() gives status -1 and timed_out.
  bool ends_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid_, &wait_status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wait_status_, 0);
        timed_out_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    return !timed_out_;
  }

  // Writes the rest of the input, ends it and waits for the program.
  wz_test::ProgramResult finish(const std::string& input) {
    write_input(input);
    close(input_);
    input_ = -1;
    if (!reaped_) waitpid(pid_, &wait_status_, 0);
    wz_test::ProgramResult result;
    result.out = wz_test::read_file(out_);
    result.err = wz_test::read_file(err_);
    result.status = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
    result.timed_out = timed_out_;
    return result;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
  int wait_status_ = 0;
  bool reaped_ = false;
  bool timed_out_ = false;
};

// The options that reach a peer on port with a timeout of two seconds.
std::vector<std::string> peer_login(unsigned port) {
  return {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", "alice", "-px", "--timeout=2"};
}

class KovrinTest : public ::testing::Test {
 protected:
  KovrinTest() { wz_test::write_file(passwords_, "alice:" + md5_hex("wonderland") + "\n"); }

  // The options that reach the test daemon as alice.
  std::vector<std::string> login(const std::string& password = "wonderland") const {
    return {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(daemon_.port()), "-u", "alice",
            "-p" + password};
  }

  wz_test::ProgramResult run(const std::vector<std::string>& args, const std::string& input) {
    wz_test::ProgramRun run;
    run.time_limit_seconds = 30;
    run.program = wz_test::built_program("programs/kovrin/kovrin");
    run.argv0 = "kovrin";
    run.args = args;
    run.input = input;
    return wz_test::run_program(run);
  }

  // kovrin run with "echo hi" against a peer playing script, with two
  // seconds' timeout when it is to stall and else one no loaded machine
  // reaches, so that only the stalls time out; then the extra options
  // (a later option wins).
  wz_test::ProgramResult run_against(const ScriptedPeer::Script& script, const std::vector<std::string>& extra,
                                     bool stalls) {
    ScriptedPeer peer(script);
    std::vector<std::string> args = peer_login(peer.port());
    if (!stalls) args.push_back("--timeout=120");
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, "echo hi\n");
  }

  std::vector<std::string> commands() const {
    std::vector<std::string> got;
    for (const std::string& entry : daemon_.transcript())
      if (entry.starts_with("command ")) got.push_back(entry.substr(8));
    return got;
  }

  wz_test::TempDir dir_;
  std::string passwords_ = dir_.file("passwords");
  ManagerDaemon daemon_{passwords_};
};

TEST_F(KovrinTest, EchoesCommandsAndReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"two commands", {}, "echo hi\nempty\n", "<<echo hi\n>>hi\n<<empty\n", "", 0},
      {"quiet", {"-q"}, "echo hi\nempty\n", "", "", 0},
      {"no input", {}, "", "", "", 0},
      {"three lines", {}, "lines 3\n", "<<lines 3\n>>line 1\n>>line 2\n>>line 3\n", "", 0},
      {"last line without newline", {}, "echo last", "<<echo last>>last\n", "", 0},
      {"failed command", {}, "error\necho not sent\n", "<<error\n",
       "kovrin: Error in command: The command failed as asked (2002)\n", 1},
      {"failed command, quiet", {"--quiet"}, "error\n", "",
       "kovrin: Error in command: The command failed as asked (2002)\n", 1},
      {"dropped mid-reply", {}, "drop\n", "<<drop\n>>line 1\n",
       "kovrin: Error fetching result line: Lost connection to Wuzel manager (1002)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = login();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // Every run logged in; the empty input too.
  std::vector<std::string> logins;
  for (const std::string& entry : daemon_.transcript())
    if (entry.starts_with("login")) logins.push_back(entry);
  EXPECT_EQ(logins, std::vector<std::string>(std::size(cases), "login alice accepted"));
}

TEST_F(KovrinTest, ALineOverTheBufferGoesAsSeveralCommands) {
  std::string first = "echo " + std::string(4090, 'x');  // 4095 bytes: all fgets takes
  std::string second = "echo " + std::string(900, 'y') + "\n";
  auto r = run(login(), first + second);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(commands(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(r.out, "<<" + first + ">>" + std::string(4090, 'x') + "\n<<" + second + ">>" + std::string(900, 'y') +
                       "\n");
}

TEST_F(KovrinTest, ALongReplyLineArrivesInPieces) {
  auto r = run(login(), "long 5000\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string line;
  for (int i = 0; i < 5000; i++) line += static_cast<char>('a' + i % 26);
  EXPECT_EQ(r.out, "<<long 5000\n>>" + line.substr(0, 4095) + "\n>>" + line.substr(4095) + "\n");
}

TEST_F(KovrinTest, ConnectFailures) {
  std::string free_port = std::to_string(wz_test::unused_loopback_port());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"wrong password", login("wonderlanD"),
       "kovrin: Could not connect to Wuzel manager: Access denied for user 'alice' (2001)\n"},
      {"the defaults", {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(daemon_.port())},
       "kovrin: Could not connect to Wuzel manager: Access denied for user 'root' (2001)\n"},
      {"no daemon", {"--no-defaults", "-h", "127.0.0.1", "-P", free_port, "-u", "alice", "-pwonderland"},
       "kovrin: Could not connect to Wuzel manager: Connection refused (111)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, "echo hi\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(commands().empty());
}

TEST_F(KovrinTest, ThePasswordIsHiddenFromProcessListingsAndTheWire) {
  size_t logins = 0;
  for (const char* form : {"-pwonderland", "--password=wonderland"}) {
    SCOPED_TRACE(form);
    std::vector<std::string> args = login();
    args.back() = form;
    Running kovrin(dir_, args);
    ASSERT_TRUE(daemon_.wait_for("login alice accepted", ++logins, std::chrono::seconds(30)));
    std::string cmdline = wz_test::read_file("/proc/" + std::to_string(kovrin.pid()) + "/cmdline");
    std::string masked = std::string(form).replace(std::string(form).find("wonderland"), 10, "xxxxxxxxxx");
    EXPECT_NE(cmdline.find(std::string(1, '\0') + masked + std::string(1, '\0')), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("wonderland"), std::string::npos);
    auto r = kovrin.finish("echo hi\n");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string wire = daemon_.received();
  EXPECT_EQ(wire.find("wonderland"), std::string::npos);
  EXPECT_EQ(wire.find(md5_hex("wonderland")), std::string::npos);
}

TEST_F(KovrinTest, HostPortUserAndPasswordFromAnOptionsFile) {
  std::string options = dir_.file("kovrin.cnf");
  wz_test::write_file(options, "[client]\nuser=nobody\n[kovrin]\nhost=127.0.0.1\nport=" +
                                   std::to_string(daemon_.port()) + "\nuser=alice\npassword=wonderland\n");
  auto r = run({"--defaults-file=" + options}, "echo hi\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "<<echo hi\n>>hi\n");
  EXPECT_EQ(r.status, 0);

  // The command line comes after the file and wins.
  r = run({"--defaults-file=" + options, "-pwrong"}, "echo hi\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kovrin: Could not connect to Wuzel manager: Access denied for user 'alice' (2001)\n");
}

TEST_F(KovrinTest, PrintDefaultsMasksThePassword) {
  std::string options = dir_.file("kovrin.cnf");
  wz_test::write_file(options, "[kovrin]\nhost=127.0.0.1\npassword=wonderland\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--defaults-file=" + options, "--print-defaults", "-u", "alice", "-psecret"},
       "--host=127.0.0.1 --password=***** -u alice -pxxxxxx "},
      {{"--defaults-file=" + options, "--print-defaults", "-qpsecret", "--password=secret", "-p", "--password"},
       "--host=127.0.0.1 --password=***** -qpxxxxxx --password=***** -p --password "},
      {{"--no-defaults", "--print-defaults", "-psecret"}, ""},  // not the first argument: an unknown option
  };
  for (const Case& c : cases) {
    auto r = run(c.args, "");
    if (c.out.empty()) {
      EXPECT_EQ(r.status, 2);
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kovrin would have been started with the following arguments:\n" + c.out + "\n");
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.out.find("wonderland"), std::string::npos);
  }
  EXPECT_TRUE(daemon_.transcript().empty());
}

TEST_F(KovrinTest, HelpVersionAndOptionErrors) {
  const std::string version = std::string("kovrin  Ver 1.4 Distrib 4.1.11, for ") + WZ_SYSTEM_TYPE + " (" +
                              WZ_MACHINE_TYPE + ")\n";
  auto r = run({"--no-defaults", "-V"}, "");
  EXPECT_EQ(r.out, version);
  EXPECT_EQ(r.status, 0);

  r = run({"--no-defaults", "--help"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(version + "Command-line client for Wuzel manager daemon.\n\n"
                                          "Usage: kovrin [OPTIONS] < command_file\n"))
      << r.out;
  EXPECT_NE(r.out.find("  --no-defaults         Don't read default options from any options file.\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  -p, --password[=name] \n"), std::string::npos) << r.out;

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--no-defaults", "--bogus"}, 2},
      {{"--no-defaults", "--p=1"}, 3},  // password or port
      {{"--no-defaults", "-P"}, 5},
      {{"--no-defaults", "--version=1"}, 4},
  };
  for (const Case& c : cases) {
    r = run(c.args, "echo hi\n");
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_TRUE(daemon_.transcript().empty());
}

TEST_F(KovrinTest, StuckHostileAndOddDaemons) {
  const std::string login = wz_test::scripted_login();
  const std::string echo = "<<echo hi\n";
  const std::string waited = "Timed out after 2 seconds waiting for Wuzel manager (1006)\n";
  std::string pieces;  // what is printed of a line of 65536 letters "a"
  for (int i = 0; i < 16; i++) pieces += ">>" + std::string(4095, 'a') + "\n";
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
    std::vector<std::string> extra;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"silent after accepting", {"", "", {}, ScriptedPeer::Then::kSilence}, {}, "",
       "kovrin: Could not connect to Wuzel manager: " + waited, 1},
      {"a greeting of a byte a second", {"", wz_test::scripted_greeting(), std::chrono::seconds(1),
       ScriptedPeer::Then::kSilence}, {}, "", "kovrin: Could not connect to Wuzel manager: " + waited, 1},
      {"silent after the login", {login, "", {}, ScriptedPeer::Then::kSilence}, {}, echo,
       "kovrin: Error in command: " + waited, 1},
      // Long enough that no stall of a loaded machine lets the line pile up
      // unseen before kovrin waits for it.
      {"a reply line of a byte a second",
       {login + "REPLY 1\n", std::string(60, 's') + "\n", std::chrono::seconds(1), ScriptedPeer::Then::kSilence},
       {}, echo, "kovrin: Error fetching result line: " + waited, 1},
      {"a line without end", {login + "REPLY 1\n", "", {}, ScriptedPeer::Then::kEndless}, {}, echo + pieces,
       "kovrin: Error fetching result line: Wuzel manager sent a reply line longer than 65536 bytes (1003)\n", 1},
      {"a line of 65536 bytes", {login + "REPLY 1\n" + std::string(65536, 'a') + "\n"}, {},
       echo + pieces + ">>" + std::string(16, 'a') + "\n", "", 0},
      // The first piece ends in the middle of a character (e2 82, of
      // U+20AC) and the connection before the line: what was held for the
      // next piece is printed, the stray 0x82 escaped, before the failure.
      {"a line cut in a character by the daemon's end",
       {login + "REPLY 1\n" + std::string(4093, 'a') + "\xe2\x82z"}, {},
       echo + ">>" + std::string(4093, 'a') + "\xe2\\x82\n",
       "kovrin: Error fetching result line: Lost connection to Wuzel manager (1002)\n"
       "kovrin: The replies held 1 control character, printed as \\xNN\n",
       1},
      {"control characters",
       {login + "REPLY 3\n\x1b[31mred\x1b[0m\ntab\tand CR\r\nbell\x07 del\x7f caf\xc3\xa9 \\x1b\n"}, {},
       echo + ">>\\x1b[31mred\\x1b[0m\n>>tab\tand CR\\x0d\n>>bell\\x07 del\\x7f caf\xc3\xa9 \\x1b\n",
       "kovrin: The replies held 5 control characters, printed as \\xNN\n", 1},
      // U+009B (CSI) and U+0085 in UTF-8 are control characters too; the
      // no-break space U+00A0 next to them is text.
      {"control characters of two bytes",
       {login + "REPLY 1\n\xc2\x9b" "2J \xc2\x85 \xc2\xa0 \xc2\n"}, {},
       echo + ">>\\xc2\\x9b" "2J \\xc2\\x85 \xc2\xa0 \xc2\n",
       "kovrin: The replies held 2 control characters, printed as \\xNN\n", 1},
      {"NUL bytes", {login + "REPLY 2\nab" + std::string(1, '\0') + "cd" + std::string(1, '\0') + "\n\x1b\n"}, {},
       echo + ">>ab\\x00cd\\x00\n>>\\x1b\n",
       "kovrin: The replies held 1 control character, printed as \\xNN\n"
       "kovrin: The replies held 2 NUL bytes, printed as \\x00\n",
       1},
      {"control characters, quiet", {login + "REPLY 1\n\x1b[2J\n"}, {"-q"}, "", "", 0},
      {"control characters in an error", {login + "ERR 5 bad\x1b]0;title\x07\n"}, {}, echo,
       "kovrin: Error in command: bad\\x1b]0;title\\x07 (5)\n", 1},
      // A terminal takes the byte 0x9b alone as CSI too; in a character
      // (U+06DB, d b 9b) it is text.
      {"a stray CSI byte in an error", {login + "ERR 5 bad\x9b" "2J \xdb\x9b\n"}, {}, echo,
       "kovrin: Error in command: bad\\x9b" "2J \xdb\x9b (5)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_against(c.script, c.extra, c.err.find("Timed out") != std::string::npos);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// A listener whose queue is full: the kernel drops further connection
// requests, and a connect waits for ever.
TEST_F(KovrinTest, AConnectionThatIsNeverTakenTimesOut) {
  uint16_t port;
  int listener = wz_test::listen_on_loopback(&port);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  for (int i = 0; i < 3; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  auto r = run(peer_login(port), "echo hi\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kovrin: Could not connect to Wuzel manager: Timed out after 2 seconds connecting to Wuzel "
                   "manager (1006)\n");
  EXPECT_EQ(r.status, 1);
  for (int fd : queued) close(fd);
  close(listener);
}

// kovrin stopped (SIGSTOP) for longer than its timeout while it waits for
// the rest of a reply line, and continued after more of the line came:
// the line's time is spent, so the next wait for it ends at once instead
// of never.
TEST_F(KovrinTest, TimeSpentStoppedCountsAgainstALine) {
  uint16_t port;
  int listener = wz_test::listen_on_loopback(&port);
  timeval patience{30, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  Running kovrin(dir_, peer_login(port));
  kovrin.write_input("echo hi\n");
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto send_text = [&](const std::string& text) {
    ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  };
  // Takes what kovrin sends until it ends with `tail`.
  auto receive_until = [&](const std::string& tail) {
    std::string got;
    char buffer[512];
    while (!got.ends_with(tail)) {
      ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << got;
      got.append(buffer, static_cast<size_t>(n));
    }
  };
  send_text(wz_test::scripted_greeting());
  receive_until(" alice\n");
  send_text("OK\n");
  receive_until("CMD 8\necho hi\n");
  send_text("REPLY 1\nab");
  // Until kovrin waits for the rest of the line, then stopped past its two
  // seconds; the line's next bytes come while it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string stat_file = "/proc/" + std::to_string(kovrin.pid()) + "/stat";
  for (int i = 0; i < 100 && wz_test::read_file(stat_file).find(") S ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(kill(kovrin.pid(), SIGSTOP), 0);
  int status;
  ASSERT_EQ(waitpid(kovrin.pid(), &status, WUNTRACED), kovrin.pid());
  send_text("cd");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(kill(kovrin.pid(), SIGCONT), 0);
  EXPECT_TRUE(kovrin.ends_within(std::chrono::seconds(20)));
  auto r = kovrin.finish("");
  EXPECT_EQ(r.out, "<<echo hi\n");
  EXPECT_EQ(r.err, "kovrin: Error fetching result line: Timed out after 2 seconds waiting for Wuzel manager (1006)\n");
  EXPECT_EQ(r.status, 1);
  close(peer);
  close(listener);
}

TEST_F(KovrinTest, TimeoutZeroWaitsAsLongAsItTakes) {
  std::vector<std::string> args = login();
  args.push_back("--timeout=0");
  auto r = run(args, "echo hi\n");
  EXPECT_EQ(r.out, "<<echo hi\n>>hi\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = run({"--no-defaults", "--help"}, "");
  EXPECT_NE(r.out.find("\n  --timeout=#" + std::string(9, ' ') + "Seconds to wait"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ntimeout" + std::string(34 - 7, ' ') + "30\n"), std::string::npos) << r.out;
}

// A reply is bounded as a whole: its time (from the command to its last
// line), its bytes and the lines its head announces.  The peers send at
// their own pace; the bound is what ends each run.
TEST_F(KovrinTest, AReplyIsBoundedAsAWhole) {
  const std::string login = wz_test::scripted_login();
  const std::string echo = "<<echo hi\n";
  const std::string full_line = std::string(4095, 'a') + "\n";
  std::string full_lines;  // more than 16 MiB of them
  for (int i = 0; i < 5000; i++) full_lines += full_line;
  std::string printed;  // what is printed of the 4096 lines that fit in 16 MiB
  for (int i = 0; i < 4096; i++) printed += ">>" + full_line;
  const std::string too_long =
      "kovrin: Error fetching result line: Wuzel manager sent a reply longer than 16777216 bytes (1003)\n";
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
    std::vector<std::string> extra;
    std::string out;  // what is printed, or the start of it ...
    size_t repeats;   // ... followed by at most this many ">>\n" (0: out is all)
    std::string err;
  };
  const Case cases[] = {
      {"a head of 4294967295 lines", {login + "REPLY 4294967295\n" + std::string(2000, '\n')}, {}, echo, 0,
       "kovrin: Error in command: Wuzel manager announced a reply of more than 16777216 lines (1003)\n"},
      {"a head of 16777217 lines", {login + "REPLY 16777217\n" + std::string(2000, '\n')}, {}, echo, 0,
       "kovrin: Error in command: Wuzel manager announced a reply of more than 16777216 lines (1003)\n"},
      {"lines past 16 MiB", {login + "REPLY 5000\n" + full_lines}, {}, echo + printed, 0, too_long},
      {"short lines without end", {login + "REPLY 16777216\n", "", {}, ScriptedPeer::Then::kEndless, "a\n"}, {"-q"},
       "", 0, too_long},
      // Each line comes well within the timeout, the reply never.  The
      // pace counts from the command, however late kovrin sends it.
      {"an empty line a second",
       {login + "REPLY 1000\n", std::string(1000, '\n'), std::chrono::seconds(1),
        ScriptedPeer::Then::kClose, "a", "echo hi\n"},
       {"--timeout=3"}, echo, 5,
       "kovrin: Error fetching result line: Timed out after 3 seconds waiting for Wuzel manager (1006)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_against(c.script, c.extra, c.err.find("Timed out") != std::string::npos);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    if (c.repeats == 0) {
      EXPECT_EQ(r.out.size(), c.out.size());
      EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 200);
      continue;
    }
    ASSERT_TRUE(r.out.starts_with(c.out)) << r.out.substr(0, 200);
    std::string rest = r.out.substr(c.out.size());
    EXPECT_LE(rest.size(), 3 * c.repeats) << rest;
    for (size_t at = 0; at < rest.size(); at += 3) EXPECT_EQ(rest.substr(at, 3), ">>\n");
  }
}

// Which bytes are escaped is decided on the whole reply line, never on the
// pieces of 4095 bytes it is fetched in: characters, stray bytes and
// control characters of one to four bytes placed across the end of the
// first piece at every cut, against what Python's UTF-8 decoder makes of
// each line.
TEST_F(KovrinTest, EscapingIsDecidedOnTheLineNotItsPieces) {
  const char* const sequences[] = {
      "\x9b",              // a stray CSI byte
      "\xc2\x9b",          // U+009B, CSI
      "\xc2\x85",          // U+0085
      "\xc2\xa0",          // U+00A0, a no-break space: text
      "\xdb\x9b",          // U+06DB: text with 0x9b in it
      "\xe2\x82\xac",      // U+20AC: text with 0x82 in it
      "\xf0\x9f\x98\x80",  // U+1F600: text with 0x9f and 0x98 in it
      "\xe2\x82",          // a character cut short
      "\xed\xa0\x80",      // a UTF-16 surrogate
      "\xc0\x9b",          // an overlong CSI
      "\xe0\x80\x9b",      // the same in three bytes
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\x1b[",             // ESC
  };
  std::vector<std::string> lines;
  for (std::string s : sequences)
    for (size_t cut = 0; cut <= s.size(); cut++)
      for (const char* tail : {"", "z", "\x85"}) lines.push_back(std::string(4095 - cut, 'a') + s + tail);
  lines.push_back("\x9b");
  lines.push_back("a\x9b[2Jb\x80\x9f\xa0\xff\xc2");
  // Random bytes from 0x80 on among ASCII letters, over three pieces.
  for (uint32_t seed : {1u, 2u}) {
    std::string line = wz_test::random_bytes(10000, seed);
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    lines.push_back(line);
  }
  std::string reply;
  for (const std::string& line : lines) reply += line + "\n";

  const std::string reply_file = dir_.file("reply"), expected_file = dir_.file("expected");
  wz_test::write_file(reply_file, reply);
  int status = -1;
  std::string counts = wz_test::run_command("python3 " + wz_test::source_dir() + "/tests/kovrin/escape_oracle.py " +
                                                reply_file + " " + expected_file,
                                            &status);
  ASSERT_EQ(status, 0);
  unsigned long control = std::stoul(counts), nul = std::stoul(counts.substr(counts.find(' ')));
  ASSERT_GT(control, 0u);
  ASSERT_EQ(nul, 0u);

  auto r = run_against({wz_test::scripted_login() + "REPLY " + std::to_string(lines.size()) + "\n" + reply}, {},
                       false);
  std::string expected = wz_test::read_file(expected_file);
  EXPECT_EQ(r.out.substr(0, 10), "<<echo hi\n");
  // Line by line, so that a difference shows where it is.
  std::istringstream got(r.out.substr(10)), want(expected);
  std::string got_line, want_line;
  for (size_t n = 1; std::getline(want, want_line); n++) {
    std::getline(got, got_line);
    if (got_line == want_line) continue;
    size_t at = std::mismatch(got_line.begin(), got_line.end(), want_line.begin(), want_line.end()).first -
                got_line.begin();
    size_t from = at < 20 ? 0 : at - 20;
    ADD_FAILURE() << "printed line " << n << " at byte " << at << ": " << got_line.substr(from, 60) << "\nnot "
                  << want_line.substr(from, 60);
  }
  EXPECT_EQ(r.out.size(), 10 + expected.size());
  EXPECT_EQ(r.err, "kovrin: The replies held " + std::to_string(control) + " control characters, printed as \\xNN\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
