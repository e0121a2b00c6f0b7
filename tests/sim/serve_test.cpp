// bmsim serve under load as a busy machine would give it: many pages open at once, clients that
// send half a request and nothing more, and a second server asking for a port already taken.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bm::test::Process;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// bmsim serve started, and the port it printed once it serves; -1 when it did not say in time.
int portOf(Process &serve) {
  const std::regex said("the device is at http://127\\.0\\.0\\.1:([0-9]+)/");
  if (!bm::test::waitForOutput(serve, "the device is at", 30))
    return -1;
  std::smatch match;
  const std::string output = serve.output();
  if (!std::regex_search(output, match, said))
    return -1;
  return std::stoi(match[1]);
}

// One connection to 127.0.0.1:port, closed with the object.
class Connection {
public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() { ::close(fd_); }

  bool send(const std::string &text) {
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until what was received holds text, the peer closes or the deadline passes; whether
  // it holds text.
  bool receive(const std::string &text, Clock::time_point deadline) {
    while (received_.find(text) == std::string::npos)
      if (readSome(deadline) <= 0)
        return received_.find(text) != std::string::npos;
    return true;
  }
  // Reads until the peer closes or the deadline passes; whether it closed.
  bool receiveAll(Clock::time_point deadline) {
    ssize_t got;
    while ((got = readSome(deadline)) > 0)
      ;
    return got == 0;
  }
  const std::string &received() const { return received_; }

private:
  // What came before the deadline: its size, 0 when the peer closed, -1 when nothing came.
  ssize_t readSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
      return -1;
    char buffer[16384];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0)
      received_.append(buffer, static_cast<size_t>(got));
    return got < 0 ? -1 : got;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

std::string headers(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// One request on a connection of its own, answered whole within timeoutSeconds: the answer, or
// what came of it before the time ran out.
struct Answer {
  bool whole;
  std::string text;
  double seconds;
};
Answer ask(int port, const std::string &method, const std::string &path,
           const std::string &body = {}, double timeoutSeconds = 1) {
  const auto start = Clock::now();
  Connection connection(port);
  std::string request =
      method + " " + path + " HTTP/1.1\r\n" + headers(port) + "Connection: close\r\n";
  if (!body.empty())
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  connection.send(request + "\r\n" + body);
  const bool whole = connection.receiveAll(
      start + std::chrono::milliseconds(static_cast<int>(timeoutSeconds * 1000)));
  return {whole, connection.received(), secondsSince(start)};
}

// The port of bmsim serve once its device has booted (it plays an action); -1 when it did not.
int bootedPort(Process &serve) {
  const int port = portOf(serve);
  if (port < 0 ||
      ask(port, "POST", "/api/action", R"({"action": "home"})", 60).text.find(" 200 ") ==
          std::string::npos)
    return -1;
  return port;
}

// The page, the device's facts and an action answer at once with 64 pages open and a dozen
// clients that sent half a request; every page hears of the action, and a stream past the bound
// is refused saying why.
TEST(Serve, ManyPagesAndSlowClientsLeaveItAnswering) {
  // Its windows are the wall clock's, on a machine of any load: so is the device's clock here (a
  // paced clock keeps to the wall clock only as far as the machine lets the device come to rest).
  Process serve(BM_BMSIM, {"--clock=wall", "serve", "--port", "0"});
  const int port = bootedPort(serve);
  ASSERT_GT(port, 0) << serve.output();

  constexpr int kStreams = 64;
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(streams.back()->send("GET /api/events HTTP/1.1\r\n" + headers(port) +
                                     "Accept: text/event-stream\r\n\r\n"));
  }
  const auto opened = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < kStreams; ++i)
    ASSERT_TRUE(streams[i]->receive("event: clock", opened))
        << "stream " << i << " of " << kStreams << " never started:\n"
        << streams[i]->received();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->send("GET /api/dev"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const Answer page = ask(port, "GET", "/");
  EXPECT_TRUE(page.whole) << page.seconds << " s: " << page.text;
  EXPECT_NE(page.text.find("HTTP/1.1 200"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("<html"), std::string::npos) << page.text;
  const Answer device = ask(port, "GET", "/api/device");
  EXPECT_TRUE(device.whole) << device.seconds << " s: " << device.text;
  EXPECT_NE(device.text.find("\"assertionOwner\""), std::string::npos) << device.text;
  const Answer lock = ask(port, "POST", "/api/action", R"({"action": "lock"})");
  EXPECT_TRUE(lock.whole) << lock.seconds << " s: " << lock.text;
  EXPECT_NE(lock.text.find(R"("played":"lock")"), std::string::npos) << lock.text;

  const auto told = Clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < kStreams; ++i)
    EXPECT_TRUE(streams[i]->receive("\"device.lock\"", told))
        << "stream " << i << " was not told of the lock";

  const Answer refused = ask(port, "GET", "/api/events");
  EXPECT_TRUE(refused.whole) << refused.seconds << " s: " << refused.text;
  EXPECT_NE(refused.text.find("HTTP/1.1 503"), std::string::npos) << refused.text;
  EXPECT_NE(refused.text.find("64 pages"), std::string::npos) << refused.text;

  // A page closed makes room for another.
  streams.pop_back();
  const auto reopened = Clock::now() + std::chrono::seconds(5);
  bool served = false;
  while (!served && Clock::now() < reopened) {
    Connection again(port);
    again.send("GET /api/events HTTP/1.1\r\n" + headers(port) + "\r\n");
    served = again.receive("event: clock", Clock::now() + std::chrono::seconds(2)) &&
             again.received().find("HTTP/1.1 200") != std::string::npos;
  }
  EXPECT_TRUE(served) << "no stream was served after one closed";

  ::kill(serve.pid(), SIGTERM);
  EXPECT_EQ(serve.wait(30), 0) << serve.output();
}

// Ended while actions wait for the device and a page follows it, bmsim serve answers every
// action (played, or that the device has ended) and ends the page's stream whole; past 64
// actions waiting, one is refused at once.
TEST(Serve, AtItsEndEveryRequestIsAnswered) {
  Process serve(BM_BMSIM, {"serve", "--port", "0"});
  const int port = bootedPort(serve);
  ASSERT_GT(port, 0) << serve.output();
  Connection stream(port);
  ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\n" + headers(port) + "\r\n"));
  ASSERT_TRUE(stream.receive("event: clock", Clock::now() + std::chrono::seconds(10)));
  const std::string reboot = R"({"action": "reboot"})";
  std::vector<std::unique_ptr<Connection>> actions;
  for (int i = 0; i < 70; ++i) {
    actions.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(actions.back()->send(
        "POST /api/action HTTP/1.1\r\n" + headers(port) +
        "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(reboot.size()) + "\r\n\r\n" + reboot));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(serve.pid(), SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int refused = 0;
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_TRUE(actions[i]->receiveAll(deadline)) << "action " << i;
    const std::string &answer = actions[i]->received();
    const bool crowded = answer.find("HTTP/1.1 503") != std::string::npos &&
                         answer.find("64 actions already wait") != std::string::npos;
    refused += crowded;
    EXPECT_TRUE(crowded || answer.find(R"({"played":"reboot"})") != std::string::npos ||
                answer.find(R"("error":"the device)") != std::string::npos)
        << "action " << i << ": " << answer;
  }
  EXPECT_GE(refused, 5);
  EXPECT_TRUE(stream.receive("\r\n0\r\n\r\n", deadline)) << "the stream ended cut short";
  EXPECT_EQ(serve.wait(30), 0) << serve.output();
}

// The terminal says what a person needs: the page's address and the file's verdict, not each
// tick of an application (the page has them) nor each page that was closed while its stream ran.
TEST(Serve, ItsTerminalLeavesOutTicksAndClosedPages) {
  bm::test::TempDir folder;
  const std::string file = folder / "ticks.scn";
  bm::test::writeFile(file, "device\nwrite BMEnable-com.example.radio true\n"
                            "launch com.example.radio\nexpect app.tick id=com.example.radio\n");
  Process serve(BM_BMSIM, {"--clock=wall", "serve", "--port", "0", file});
  const int port = portOf(serve);
  ASSERT_GT(port, 0) << serve.output();
  for (int i = 0; i < 3; ++i) {
    Connection stream(port);
    ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\n" + headers(port) + "\r\n"));
    EXPECT_TRUE(stream.receive("app.tick", Clock::now() + std::chrono::seconds(20)))
        << "the page is told of the ticks: " << stream.received();
  } // each page closed with its stream running
  ASSERT_TRUE(bm::test::waitForOutput(serve, file + ": every expectation held", 30))
      << serve.output();
  // The server finds each closed page as it next sends to it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(serve.pid(), SIGTERM);
  EXPECT_EQ(serve.wait(30), 0) << serve.output();
  const std::string output = serve.output();
  EXPECT_NE(output.find("app.launch"), std::string::npos) << output;
  for (const char *left : {"app.tick", "Failed to send"})
    EXPECT_EQ(output.find(left), std::string::npos) << left << " said:\n" << output;
}

// A skip of the device's clock that cannot be taken is refused saying why, what was sent echoed
// only in part; on a clock that is not paced, a skip that could be is refused naming the clock.
TEST(Serve, ClockSkipsItCannotTakeAreRefusedWithWhy) {
  Process serve(BM_BMSIM, {"--clock=wall", "serve", "--port", "0"});
  const int port = bootedPort(serve);
  ASSERT_GT(port, 0) << serve.output();
  const struct {
    std::string method, body, status, words;
  } cases[] = {
      {"POST", R"({"skip": -1})", "400",
       R"(\"skip\" is -1: \"skip\" is \"next\" (to the next event) or a number of )"
       "seconds, more than 0 and at most 3600 (an hour)"},
      {"POST", R"({"skip": 0})", "400", R"(\"skip\" is 0: )"},
      {"POST", R"({"skip": 3600.5})", "400", R"(\"skip\" is 3600.5: )"},
      {"POST", R"({"skip": 1e300})", "400", "at most 3600"},
      {"POST", R"({"skip": "60"})", "400", R"(\"skip\" is \"60\": )"},
      {"POST", R"({"skip": true})", "400", R"(\"skip\" is true: )"},
      {"POST", R"({"skip": null})", "400", R"(\"skip\" is null: )"},
      {"POST", R"({"seconds": 10})", "400", R"(\"skip\" is missing)"},
      {"POST", "[10]", "400", "not a JSON object"},
      {"POST", R"({"skip": ")" + std::string(8000, 'x') + R"("})", "400", R"(\"skip\" is \"xxx)"},
      {"GET", "", "405", "by POST"},
      {"POST", R"({"skip": "next"})", "409", "not paced (bmsim serve --clock=wall)"},
      {"POST", R"({"skip": 10})", "409", "not paced (bmsim serve --clock=wall)"},
  };
  for (const auto &c : cases) {
    const Answer answer = ask(port, c.method, "/api/clock", c.body, 5);
    EXPECT_NE(answer.text.find("HTTP/1.1 " + c.status), std::string::npos)
        << c.body.substr(0, 60) << ": " << answer.text;
    EXPECT_NE(answer.text.find(c.words), std::string::npos)
        << c.body.substr(0, 60) << ": " << answer.text;
    EXPECT_LT(answer.text.size(), 1000u) << c.body.substr(0, 60);
  }
  ::kill(serve.pid(), SIGTERM);
  EXPECT_EQ(serve.wait(30), 0) << serve.output();
}

// A second bmsim serve on a port the first holds is refused naming it, and the first goes on
// answering every request alone.
TEST(Serve, ASecondServerOnATakenPortIsRefused) {
  bm::test::TempDir folder;
  bm::test::writeFile(folder / "seven.scn", "device ios=7.0\n");
  bm::test::writeFile(folder / "five.scn", "device ios=5.0\n");
  Process first(BM_BMSIM, {"serve", "--port", "0", folder / "seven.scn"});
  const int port = portOf(first);
  ASSERT_GT(port, 0) << first.output();
  ASSERT_TRUE(bm::test::waitForOutput(first, "every expectation held", 30)) << first.output();
  Process second(BM_BMSIM, {"serve", "--port", std::to_string(port), folder / "five.scn"});
  EXPECT_EQ(second.wait(20), 2) << second.output();
  EXPECT_NE(second.output().find("port " + std::to_string(port)), std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("the device is at"), std::string::npos) << second.output();
  for (int i = 0; i < 12; ++i) {
    const Answer device = ask(port, "GET", "/api/device", {}, 5);
    EXPECT_NE(device.text.find(R"("ios":"7.0")"), std::string::npos)
        << "request " << i << ": " << device.text;
  }
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(30), 0) << first.output();
}

} // namespace
