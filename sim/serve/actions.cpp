#include "actions.h"

#include "event_json.h"
#include "simulated_device.h"
#include "verbs.h"

#include "bm/clock.h"

#include <optional>
#include <stdexcept>

using json = nlohmann::json;

namespace bm::sim {

std::variant<json, Actions::Answer> Actions::jsonObject(const std::string &contentType,
                                                        const std::string &text) {
  if (contentType.rfind("application/json", 0) != 0)
    return refused(400, "what the page sends is a JSON body (Content-Type: application/json)");
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return refused(400, "the body is not a JSON object");
  return body;
}

std::optional<Actions::Answer> Actions::submit(const std::string &contentType,
                                               const std::string &text, Answered answered) {
  std::variant<json, Answer> read = jsonObject(contentType, text);
  if (Answer *refusal = std::get_if<Answer>(&read))
    return *refusal;
  json &body = std::get<json>(read);
  if (!body.contains("action") || !body["action"].is_string())
    return refused(400, "\"action\" is missing or not a text");
  const std::string verb = body["action"];
  // The page plays a person's actions: the verbs whose row lets the page send them.
  const VerbRow *row = findVerb(verb);
  if (!row || !row->page)
    return refused(400, "\"" + verb + "\" is not an action the page can take");
  std::vector<std::string> arguments;
  if (body.contains("arguments")) {
    if (!body["arguments"].is_array())
      return refused(400, "\"arguments\" is not a list");
    for (const json &argument : body["arguments"]) {
      if (!argument.is_string())
        return refused(400, "every argument is a text");
      arguments.push_back(argument);
    }
  }
  std::string line;
  const std::vector<std::string> sent = arguments;
  try {
    line = toLine(commandOf(verb, std::move(arguments)));
  } catch (const std::invalid_argument &) {
    return refused(400, "an argument cannot be played as it was sent: it holds a double quote, a "
                        "line break or another control character, which a scenario line cannot");
  }
  Action action{{}, line, std::move(answered), std::nullopt};
  try {
    std::optional<Command> command = parseLine(line, 1, apps_, device_);
    if (!command)
      return refused(400, "an empty action");
    // What is played is the line read back: an argument that does not come back as it was sent
    // (a NUL, spaces or a comment sign a line reads otherwise) would play something else.
    if (command->name != verb || command->arguments != sent)
      return refused(400, "an argument cannot be played as it was sent: a scenario line cannot "
                          "hold it");
    action.command = *command;
  } catch (const ScenarioError &error) {
    // The line number means nothing to the page: only why.
    const std::string why = error.what();
    return refused(400, why.substr(why.find(": ") + 2));
  }
  return enqueue(std::move(action));
}

std::optional<Actions::Answer> Actions::skip(const std::string &contentType,
                                             const std::string &text, Answered answered) {
  std::variant<json, Answer> read = jsonObject(contentType, text);
  if (Answer *refusal = std::get_if<Answer>(&read))
    return *refusal;
  const json &body = std::get<json>(read);
  const std::string usage = "\"skip\" is \"next\" (to the next event) or a number of seconds, "
                            "more than 0 and at most " +
                            secondsText(kMaxSkip) + " (an hour)";
  if (!body.contains("skip"))
    return refused(400, "\"skip\" is missing: " + usage);
  const json &asked = body["skip"];
  Skip skip{asked.is_string() && asked.get<std::string>() == "next", 0};
  if (!skip.next) {
    if (!asked.is_number())
      return refused(400, "\"skip\" is " + asked.dump().substr(0, 40) + ": " + usage);
    skip.seconds = asked.get<double>();
    if (!(skip.seconds > 0 && skip.seconds <= kMaxSkip))
      return refused(400, "\"skip\" is " + asked.dump() + ": " + usage);
  }
  const bm::clock::Mode mode = bm::clock::mode();
  if (mode != bm::clock::Mode::Paced)
    return refused(409, std::string("the device's clock is not paced (bmsim serve --clock=") +
                            bm::clock::modeName(mode) +
                            "): only a paced clock, serve's default, waits for the wall clock "
                            "and so can skip ahead");
  const std::string line =
      skip.next ? "skip to the next event" : "skip " + secondsText(skip.seconds) + " s";
  return enqueue({{}, line, std::move(answered), skip});
}

std::optional<Actions::Answer> Actions::enqueue(Action action) {
  std::lock_guard<std::mutex> guard(lock_);
  if (filePlaying_)
    return refused(409, "the scenario file is still playing; the page's actions are taken "
                        "once it has ended");
  if (waiting_.size() >= kMaxWaiting)
    return refused(503, std::to_string(kMaxWaiting) +
                            " actions already wait for the device: try again once it has "
                            "played them");
  waiting_.push_back(std::move(action));
  return std::nullopt;
}

Actions::Answer Actions::playSkip(Runner &runner, const Skip &skip) {
  // How often the timeline is read while the clock skips: every read is a deadline the clock
  // jumps to, and so what a skip costs of the wall clock.
  constexpr double kSkipPoll = 0.1;
  if (!skip.next) {
    // The clock runs the device at its own pace until it is the skip ahead of the wall clock;
    // the idle reads the timeline meanwhile and ends when the device's time has got there.
    bm::clock::skipAhead(skip.seconds);
    runner.idle(skip.seconds, kSkipPoll);
    return {200, {{"skipped", skip.seconds}, {"seconds", runner.clock().now()}}};
  }
  // A step at a time, so that the skip ends at most a step past the event it comes to.
  const size_t from = runner.events().size();
  for (double skipped = 0; skipped < kMaxNext; skipped += kSkipPoll) {
    bm::clock::skipAhead(kSkipPoll);
    runner.idle(kSkipPoll, kSkipPoll);
    const std::vector<platform::TimelineEvent> &events = runner.events();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].name != "log" && events[i].name != "app.tick")
        return {200,
                {{"skipped", "next"},
                 {"event", eventJson(events[i])},
                 {"seconds", runner.clock().now()}}};
  }
  return {200,
          {{"skipped", "next"},
           {"seconds", runner.clock().now()},
           {"shortfall",
            "nothing happened on the device in the " + secondsText(kMaxNext) + " s skipped"}}};
}

void Actions::filePlayed() {
  deviceThread_.check("the page's actions");
  std::lock_guard<std::mutex> guard(lock_);
  filePlaying_ = false;
}

void Actions::play(Runner &runner, const Played &played) {
  deviceThread_.check("the page's actions");
  while (!interrupted()) {
    std::optional<Action> action;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!waiting_.empty()) {
        action = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (!action) {
      runner.idle(0.1);
      continue;
    }
    const double began = runner.clock().now();
    std::optional<Answer> skipped;
    try {
      if (action->skip)
        skipped = playSkip(runner, *action->skip);
      else
        runner.play(action->command);
    } catch (const std::exception &error) {
      action->answered(refused(500, std::string("the device failed: ") + error.what()));
      throw;
    }
    if (skipped) {
      action->answered(*skipped);
      continue;
    }
    // A line the device's user could not play (a Settings row not shown) is said, not recorded.
    if (runner.played().back().outcome != PlayedLine::Outcome::Failed)
      played(action->command, began, runner.clock().now());
    json answer{{"played", action->line}};
    if (!runner.shortfall().empty())
      answer["shortfall"] = runner.shortfall();
    action->answered({200, answer});
  }
}

void Actions::endWaiting() {
  // Swapping the queue out lets the callbacks run without lock_ held.
  std::deque<Action> waiting;
  {
    std::lock_guard<std::mutex> guard(lock_);
    waiting.swap(waiting_);
  }
  for (Action &action : waiting)
    action.answered(refused(500, "the device has ended"));
}

} // namespace bm::sim
