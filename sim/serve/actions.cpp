#include "actions.h"

#include "simulated_device.h"
#include "verbs.h"

#include <chrono>
#include <optional>
#include <stdexcept>

using json = nlohmann::json;

namespace bm::sim {

Actions::Answer Actions::submit(const std::string &contentType, const std::string &text) {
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
  try {
    line = toLine(commandOf(verb, std::move(arguments)));
  } catch (const std::invalid_argument &) {
    return refused(400, "an argument cannot hold a double quote or a line break");
  }
  auto action = std::make_shared<Action>();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (filePlaying_)
      return refused(409, "the scenario file is still playing; the page's actions are taken "
                          "once it has ended");
    try {
      std::optional<Command> command = parseLine(line, 1, apps_, device_);
      if (!command)
        return refused(400, "an empty action");
      action->command = *command;
    } catch (const ScenarioError &error) {
      // The line number means nothing to the page: only why.
      const std::string why = error.what();
      return refused(400, why.substr(why.find(": ") + 2));
    }
    waiting_.push_back(action);
  }
  std::future<std::string> done = action->done.get_future();
  // A reboot or restart waits for the system's processes, at most 20 s each.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return refused(504, "the device did not finish the action within 60 s");
  const std::string failure = done.get();
  if (!failure.empty())
    return refused(500, failure);
  json answer{{"played", line}};
  if (!action->shortfall.empty())
    answer["shortfall"] = action->shortfall;
  return {200, answer};
}

void Actions::filePlayed() {
  deviceThread_.check("the page's actions");
  std::lock_guard<std::mutex> guard(lock_);
  filePlaying_ = false;
}

void Actions::play(Runner &runner) {
  deviceThread_.check("the page's actions");
  while (!interrupted()) {
    std::shared_ptr<Action> action;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!waiting_.empty()) {
        action = waiting_.front();
        waiting_.pop_front();
      }
    }
    if (!action) {
      runner.idle(0.1);
      continue;
    }
    try {
      runner.play(action->command);
      action->shortfall = runner.shortfall();
      action->done.set_value("");
    } catch (const std::exception &error) {
      action->done.set_value(std::string("the device failed: ") + error.what());
      throw;
    }
  }
}

void Actions::endWaiting() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto &action : waiting_)
    action->done.set_value("the device has ended");
  waiting_.clear();
}

} // namespace bm::sim
