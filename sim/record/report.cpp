#include "report.h"
#include "bm/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace bm::sim {

namespace {

// The page's modules, in the order one script holds them: each after those it imports.
constexpr const char *kModules[] = {"state.js", "tracks.js", "chart.js", "report.js"};

std::string readWebFile(const std::string &name) {
  const std::string path = std::string(BM_WEB_STAGE) + "/" + name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in)
    throw std::runtime_error("cannot read " + path + " (is the build complete?)");
  return text.str();
}

// A module as part of one script that holds them all: its imports dropped (what they name is in
// the same script; the page's modules import on one line each) and "export " taken off its
// declarations.
std::string inlineModule(const std::string &name) {
  std::stringstream lines(readWebFile(name));
  std::string out = "// " + name + "\n";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("import "))
      continue;
    out += (line.starts_with("export ") ? line.substr(7) : line) + "\n";
  }
  if (out.find("</script") != std::string::npos)
    throw std::runtime_error(name + " holds \"</script\", which would end the page's script");
  return out;
}

std::string escapeHtml(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

void replace(std::string &text, const std::string &mark, const std::string &with) {
  const size_t at = text.find(mark);
  if (at == std::string::npos)
    throw std::runtime_error("report.html has no " + mark);
  text.replace(at, mark.size(), with);
}

// The page: report.html with its style, its data and its scripts put in place.
void writePage(const std::string &path, const std::string &title, const json &data) {
  std::string page = readWebFile("report.html");
  std::string script;
  for (const char *module : kModules)
    script += inlineModule(module);
  // Inside a string of JSON "<\/" is "</": no text of the data can end its script element.
  std::string dataText = data.dump(-1, ' ', false, json::error_handler_t::replace);
  for (size_t at = 0; (at = dataText.find("</", at)) != std::string::npos; at += 3)
    dataText.replace(at, 2, "<\\/");
  replace(page, "<!-- TITLE -->", escapeHtml(title));
  replace(page, "<!-- STYLE -->",
          "<style>\n" + readWebFile("report.css") + readWebFile("chart.css") + "</style>");
  replace(page, "<!-- DATA -->",
          "<script type=\"application/json\" id=\"report-data\">" + dataText + "</script>");
  replace(page, "<!-- SCRIPT -->", "<script type=\"module\">\n" + script + "</script>");
  platform::writeFileWhole(path, page);
}

} // namespace

void writeRunPage(const std::string &path, const json &run) {
  writePage(path, run.value("file", "") + " at iOS " + run.value("ios", ""),
            {{"kind", "run"}, {"run", run}});
}

void writeIndexPage(const std::string &path, const json &entries) {
  writePage(path, "Scenario runs", {{"kind", "index"}, {"entries", entries}});
}

void writeMatrixPage(const std::string &path, const json &matrix) {
  json data = matrix;
  data["kind"] = "matrix";
  writePage(path, matrix.value("file", "") + " at each generation", data);
}

std::string pageName(const std::string &scenario, std::set<std::string> &taken) {
  std::string stem = fs::path(scenario).filename().string();
  if (stem.ends_with(".scn"))
    stem.resize(stem.size() - 4);
  if (stem.empty() || stem == "index")
    stem = "run-" + stem;
  std::string name = stem + ".html";
  for (int n = 2; taken.count(name); ++n)
    name = stem + "-" + std::to_string(n) + ".html";
  taken.insert(name);
  return name;
}

void prepareFolder(const std::string &folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder))
    throw std::runtime_error(
        folder + " cannot be made: " + (error ? error.message() : "it is not a folder"));
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error(folder + " cannot be written: " + std::strerror(errno));
}

} // namespace bm::sim
