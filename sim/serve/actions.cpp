#include "actions.h"

#include "simulated_device.h"
#include "verbs.h"

#include <optional>
#include <stdexcept>

using json = nlohmann::json;

namespace bm::sim {

std::optional<Actions::Answer> Actions::submit(const std::string &contentType,
                                               const std::string &text, Answered answered) {
  if (contentType.rfind("application/json", 0) != 0)
    return refused(400, "an action is a JSON body (Content-Type: application/json)");
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return refused(400, "the body is not a JSON object");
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
  Action action{{}, line, std::move(answered)};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (filePlaying_)
      return refused(409, "the scenario file is still playing; the page's actions are taken "
                          "once it has ended");
    if (waiting_.size() >= kMaxWaiting)
      return refused(503, std::to_string(kMaxWaiting) +
                              " actions already wait for the device: try again once it has "
                              "played them");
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
    waiting_.push_back(std::move(action));
  }
  return std::nullopt;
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
    try {
      runner.play(action->command);
    } catch (const std::exception &error) {
      action->answered(refused(500, std::string("the device failed: ") + error.what()));
      throw;
    }
    played(action->command, began, runner.clock().now());
    json answer{{"played", action->line}};
    if (!runner.shortfall().empty())
      answer["shortfall"] = runner.shortfall();
    action->answered({200, answer});
  }
}

void Actions::endWaiting() {
  std::deque<Action> waiting;
  {
    std::lock_guard<std::mutex> guard(lock_);
    waiting.swap(waiting_);
  }
  for (Action &action : waiting)
    action.answered(refused(500, "the device has ended"));
}

} // namespace bm::sim
