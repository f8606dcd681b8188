// hasvel-standin run as a program, as a user tries kovrin with it: dremont
// writes the password file, the stand-in serves it on 127.0.0.1 only,
// kovrin logs in and sends commands, a rewritten file counts from the next
// login, idle clients do not stand in kovrin's way, and a signal stops it
// with status 0.  Its refusals end at once with their message, whatever
// stands under the password file's name.  The stand-in's bounds, run in
// the test with small limits: connections over the bound are refused with
// a message, and each connection's login deadline is its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/wz_manager.h"
#include "tests/manager/manager_daemon.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

const std::string kStandin = "programs/hasvel_standin/hasvel-standin";

// The stand-in started on a port the system picks, its standard output on
// a pipe until it said where it listens.
class RunningStandin {
 public:
  RunningStandin(const wz_test::TempDir& dir, const std::string& password_file) : err_(dir.file("standin.err")) {
    int out[2];
    if (pipe2(out, O_CLOEXEC)) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{"hasvel-standin", "--port=0", password_file};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string path = wz_test::built_program(kStandin);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ)) abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    // "Listening on 127.0.0.1 port N\n", within a generous time.
    std::string line;
    char c;
    pollfd ready{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 30000) == 1 && read(out_, &c, 1) == 1) line += c;
    std::smatch match;
    if (std::regex_match(line, match, std::regex("Listening on 127\\.0\\.0\\.1 port ([0-9]+)\n")))
      port_ = std::stoi(match[1]);
    else
      ADD_FAILURE() << "the stand-in said: " << line;
  }
  ~RunningStandin() {
    if (pid_ > 0) stop(SIGKILL);
  }

  int port() const { return port_; }

  // Sends the signal and waits for the end: the exit status, or -1 when a
  // signal ended it.
  int stop(int signal_number) {
    kill(pid_, signal_number);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(out_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string err() const { return wz_test::read_file(err_); }

 private:
  std::string err_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

wz_test::ProgramResult run(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = "") {
  wz_test::ProgramRun run;
  run.program = wz_test::built_program(program);
  run.argv0 = program.substr(program.rfind('/') + 1);
  run.args = args;
  run.input = input;
  run.time_limit_seconds = 30;
  return wz_test::run_program(run);
}

// kovrin logged in to the stand-in on port as user, the input its commands.
wz_test::ProgramResult run_kovrin(int port, const std::string& user, const std::string& pass,
                                  const std::string& input, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", user,
                                "-p" + pass};
  args.insert(args.end(), extra.begin(), extra.end());
  return run("programs/kovrin/kovrin", args, input);
}

// dremont's new password for user in file.
std::string new_password(const std::string& file, const std::string& user) {
  auto r = run("programs/dremont/dremont", {"-o", file, "-u", user});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// Whether the kernel lists a socket listening on 127.0.0.1:port, and none
// on another address of that port.
bool listens_on_loopback_only(int port) {
  char local[32];
  snprintf(local, sizeof local, ":%04X ", port);
  std::ifstream tcp("/proc/net/tcp");
  bool loopback = false, other = false;
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (state != "0A" || (address + " ").find(local) == std::string::npos) continue;
    (address.starts_with("0100007F:") ? loopback : other) = true;
  }
  return loopback && !other;
}

TEST(StandinTest, ASessionWithDremontAndKovrin) {
  wz_test::TempDir dir;
  const std::string passwords = dir.file("passwords");
  const std::string password = new_password(passwords, "alice");
  RunningStandin standin(dir, passwords);
  ASSERT_NE(standin.port(), 0);
  EXPECT_TRUE(listens_on_loopback_only(standin.port()));

  auto kovrin = [&](const std::string& user, const std::string& pass, const std::string& input) {
    return run_kovrin(standin.port(), user, pass, input);
  };
  auto r = kovrin("alice", password, "echo hello\nlines 2\nlong 30\nempty\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "<<echo hello\n>>hello\n<<lines 2\n>>line 1\n>>line 2\n<<long 30\n>>abcdefghijklmnopqrstuvwxyzabcd\n"
            "<<empty\n");
  EXPECT_EQ(r.status, 0);

  struct Case {
    const char* name;
    std::string user, pass, input, err;
  };
  const std::string denied = "kovrin: Could not connect to Wuzel manager: Access denied for user '";
  const Case refusals[] = {
      {"wrong password", "alice", password + "x", "echo hi\n", denied + "alice' (2001)\n"},
      {"unknown user", "bob", password, "echo hi\n", denied + "bob' (2001)\n"},
      {"unknown command", "alice", password, "status\n", "kovrin: Error in command: Unknown command (2003)\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    r = kovrin(c.user, c.pass, c.input);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }

  // dremont makes a new password: the old one no longer logs in.
  const std::string second = new_password(passwords, "alice");
  EXPECT_EQ(kovrin("alice", password, "echo hi\n").err, denied + "alice' (2001)\n");
  r = kovrin("alice", second, "echo again\n");
  EXPECT_EQ(r.out, "<<echo again\n>>again\n");
  EXPECT_EQ(r.status, 0);

  EXPECT_EQ(standin.stop(SIGTERM), 0);
  EXPECT_EQ(standin.err(), "");
}

TEST(StandinTest, OtherStoppingSignals) {
  wz_test::TempDir dir;
  const std::string passwords = dir.file("passwords");
  new_password(passwords, "alice");
  for (int signal_number : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    RunningStandin standin(dir, passwords);
    EXPECT_EQ(standin.stop(signal_number), 0);
  }
}

TEST(StandinTest, RefusalsEndAtOnce) {
  wz_test::TempDir dir;
  const std::string passwords = dir.file("passwords");
  new_password(passwords, "alice");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  uint16_t busy_port;
  int busy = wz_test::listen_on_loopback(&busy_port);

  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{}, "hasvel-standin: Give one password file (see --help)\n", 1},
      {{passwords, passwords}, "hasvel-standin: Give one password file (see --help)\n", 1},
      {{dir.file("missing")},
       "hasvel-standin: Could not read the password file '" + dir.file("missing") + "'(errno=2)\n", 1},
      {{fifo}, "hasvel-standin: The password file '" + fifo + "' is not a regular file of at most 1 MiB\n", 1},
      {{dir.path()}, "hasvel-standin: The password file '" + dir.path() + "' is not a regular file of at most 1 MiB\n",
       1},
      {{"--port=" + std::to_string(busy_port), passwords},
       "hasvel-standin: Could not listen on 127.0.0.1 port " + std::to_string(busy_port) + " (errno=98)\n", 1},
      {{"--port=65536", passwords}, "hasvel-standin: Could not listen on 127.0.0.1 port 65536 (errno=22)\n", 1},
      {{"--bogus", passwords}, "hasvel-standin: unknown option '--bogus'\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(kStandin, c.args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  close(busy);

  auto r = run(kStandin, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("hasvel-standin  Ver 1.4 Distrib 4.1.11, for ") + WZ_SYSTEM_TYPE + " (" +
                       WZ_MACHINE_TYPE + ")\n");
  EXPECT_EQ(r.err, "");

  r = run(kStandin, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("A stand-in for the Wuzel manager daemon, for trying kovrin: it manages nothing.\n"))
      << r.out;
  EXPECT_NE(r.out.find("Usage: hasvel-standin [OPTIONS] <password file>\n"), std::string::npos) << r.out;
}

// A client of the stand-in that only connects and reads, as the test
// says.
class RawClient {
 public:
  explicit RawClient(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address)) ADD_FAILURE() << errno;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The next line the stand-in sends, "\n" included; what came when it
  // closed first, or sent nothing for 60 seconds.
  std::string line() {
    std::string got;
    char c;
    pollfd ready{fd_, POLLIN, 0};
    while (!got.ends_with('\n') && poll(&ready, 1, 60000) == 1 && recv(fd_, &c, 1, 0) == 1) got += c;
    return got;
  }
  // Sends a byte every half second, as long as the stand-in keeps the
  // connection, at most `bytes` of them: whether the stand-in closed it.
  bool trickle_until_closed(int bytes) {
    for (int i = 0; i < bytes; i++) {
      if (send(fd_, "L", 1, MSG_NOSIGNAL) != 1) return true;
      pollfd ready{fd_, POLLIN, 0};
      char c;
      if (poll(&ready, 1, 500) == 1) return recv(fd_, &c, 1, 0) <= 0;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Idle clients connected (more than the listen queue of a server that
// served one at a time would hold) while kovrin logs in and runs a
// command, within a timeout shorter than the stand-in's idle time.
TEST(StandinTest, IdleClientsDoNotHoldKovrin) {
  wz_test::TempDir dir;
  const std::string passwords = dir.file("passwords");
  const std::string password = new_password(passwords, "alice");
  RunningStandin standin(dir, passwords);
  ASSERT_NE(standin.port(), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 6; i++) idle.push_back(std::make_unique<RawClient>(standin.port()));
  auto r = run_kovrin(standin.port(), "alice", password, "echo hello\n", {"--timeout=20"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "<<echo hello\n>>hello\n");
  EXPECT_EQ(r.status, 0);
  for (auto& client : idle) EXPECT_TRUE(client->line().starts_with("WZMANAGER 1 "));
  EXPECT_EQ(standin.stop(SIGTERM), 0);
}

class StandinLimitsTest : public ::testing::Test {
 protected:
  StandinLimitsTest() { wz_test::write_file(passwords_, "alice:" + wz_test::md5_hex("wonderland") + "\n"); }

  wz_test::TempDir dir_;
  std::string passwords_ = dir_.file("passwords");
};

TEST_F(StandinLimitsTest, AConnectionOverTheBoundIsRefusedWithAMessage) {
  wz_test::ManagerDaemon daemon(passwords_, {.connections = 2, .idle_seconds = 600, .login_seconds = 600});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2; i++) {
    idle.push_back(std::make_unique<RawClient>(daemon.port()));
    // Greeted: the stand-in took it.
    ASSERT_TRUE(idle.back()->line().starts_with("WZMANAGER 1 "));
  }
  wuzel_manager handle;
  wuzel_manager* m = wuzel_manager_init(&handle);
  EXPECT_EQ(wuzel_manager_connect(m, "127.0.0.1", "alice", "wonderland", daemon.port()), nullptr);
  EXPECT_EQ(m->error_number, wz_test::ManagerDaemon::kTooMany);
  EXPECT_STREQ(m->error_text, "Too many connections");

  // Once one is gone, there is room again.
  idle.pop_back();
  ASSERT_TRUE(daemon.wait_for("closed", 1, std::chrono::seconds(60)));
  ASSERT_EQ(wuzel_manager_connect(m, "127.0.0.1", "alice", "wonderland", daemon.port()), m) << m->error_text;
  EXPECT_EQ(wuzel_manager_command(m, "empty\n", 6), 0) << m->error_text;
  wuzel_manager_close(m);
}

// One client trickles bytes without logging in, another sends nothing:
// each is closed at its own login deadline, and a client that logged in
// is served on.
TEST_F(StandinLimitsTest, EachConnectionHasALoginDeadlineOfItsOwn) {
  wz_test::ManagerDaemon daemon(passwords_, {.connections = 16, .idle_seconds = 600, .login_seconds = 5});
  RawClient trickling(daemon.port()), silent(daemon.port());
  ASSERT_TRUE(trickling.line().starts_with("WZMANAGER 1 "));
  wuzel_manager handle;
  wuzel_manager* m = wuzel_manager_init(&handle);
  ASSERT_EQ(wuzel_manager_connect(m, "127.0.0.1", "alice", "wonderland", daemon.port()), m) << m->error_text;
  EXPECT_EQ(wuzel_manager_command(m, "empty\n", 6), 0) << m->error_text;

  EXPECT_TRUE(trickling.trickle_until_closed(240));
  ASSERT_TRUE(silent.line().starts_with("WZMANAGER 1 "));
  EXPECT_EQ(silent.line(), "");  // closed without a word
  ASSERT_TRUE(daemon.wait_for("closed", 2, std::chrono::seconds(60)));

  EXPECT_EQ(wuzel_manager_command(m, "empty\n", 6), 0) << m->error_text;
  wuzel_manager_close(m);
}

}  // namespace
