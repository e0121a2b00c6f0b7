/*
 * Builds HTML pages from one template and JSON data. The three public writers choose a title and
 * tag the data with a "kind", then hand both to one routine that fills the template's marks. The
 * modules are found by following imports from the first one and are embedded in an import map. The
 * page is assembled in memory and written last, so a missing file or mark throws before anything
 * reaches the path.
 */
#include "report.h"

#include "bm/files.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace bm::sim {

namespace {

std::string readWebFile(const std::string &name) {
  const std::string path = std::string(BM_WEB_STAGE) + "/" + name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in)
    throw std::runtime_error("cannot read " + path + " (is the build complete?)");
  return text.str();
}

// The standard base64 alphabet, with padding.
std::string base64(const std::string &bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    // The casts to uint8_t stop bytes above 127 from being sign-extended into the other bits. For
    // "Ma" the group is 0x4D6100, giving T, W, E and then one "=" for the absent third byte.
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (left > 1)
      group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (left > 2)
      group |= uint8_t(bytes[i + 2]);
    out += kDigits[group >> 18 & 63];
    out += kDigits[group >> 12 & 63];
    out += left > 1 ? kDigits[group >> 6 & 63] : '=';
    out += left > 2 ? kDigits[group & 63] : '=';
  }
  return out;
}

// The page's import map: each module it needs, from report.js on through what each imports
// ("#web/NAME.js", as every page's modules import each other), whole, as a data: URL. A page
// opened from disk can load no other file.
json importMap() {
  // Only single-quoted names of lower-case letters, one folder deep, match; a module imported in
  // another way would be absent from the map.
  static const std::regex imported(R"(from '#web/([a-z]+/[a-z]+\.js)')");
  json imports = json::object();
  std::vector<std::string> waiting{"report/report.js"};
  while (!waiting.empty()) {
    const std::string name = waiting.back();
    waiting.pop_back();
    const std::string specifier = "#web/" + name;
    // Modules may import each other or share one; skipping those already stored is what ends the
    // loop.
    if (imports.contains(specifier))
      continue;
    const std::string text = readWebFile(name);
    imports[specifier] = "data:text/javascript;base64," + base64(text);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), imported);
         match != std::sregex_iterator(); ++match)
      waiting.push_back((*match)[1]);
  }
  return {{"imports", imports}};
}

// Works a character at a time, so the ampersand of an added entity is not escaped again.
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

// Fills the first occurrence only, and throws when the template lacks the mark rather than leaving
// a part out silently.
void replace(std::string &text, const std::string &mark, const std::string &with) {
  const size_t at = text.find(mark);
  if (at == std::string::npos)
    throw std::runtime_error("report.html has no " + mark);
  text.replace(at, mark.size(), with);
}

// The page: report.html with its style, its data and its scripts put in place.
void writePage(const std::string &path, const std::string &title, const json &data) {
  std::string page = readWebFile("report/report.html");
  // Inside a string of JSON "<\/" is "</": no text of the data can end its script element.
  std::string dataText = data.dump(-1, ' ', false, json::error_handler_t::replace);
  // Stepping by 3 passes over the replacement just written, so the search goes on after it.
  for (size_t at = 0; (at = dataText.find("</", at)) != std::string::npos; at += 3)
    dataText.replace(at, 2, "<\\/");
  replace(page, "<!-- TITLE -->", escapeHtml(title));
  replace(page, "<!-- STYLE -->",
          "<style>\n" + readWebFile("report/report.css") + readWebFile("shared/chart.css") +
              "</style>");
  replace(page, "<!-- DATA -->",
          "<script type=\"application/json\" id=\"report-data\">" + dataText + "</script>");
  // The map's text is JSON of base64 and names alone: nothing in it can end its script element.
  replace(page, "<!-- SCRIPT -->",
          "<script type=\"importmap\">" + importMap().dump() +
              "</script>\n<script type=\"module\">import '#web/report/report.js';</script>");
  platform::writeFileWhole(path, page);
}

} // namespace

// The run must be an object, since value() throws on null; a missing "file" or "ios" only leaves
// that part of the title empty.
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
  // The name index.html is never given out: "index.scn" becomes run-index.html, and a bare ".scn"
  // becomes run-.html.
  if (stem.empty() || stem == "index")
    stem = "run-" + stem;
  std::string name = stem + ".html";
  // Two scenarios called a.scn in different folders get a.html and a-2.html.
  for (int n = 2; taken.count(name); ++n)
    name = stem + "-" + std::to_string(n) + ".html";
  taken.insert(name);
  return name;
}

void prepareFolder(const std::string &folder) {
  std::error_code error;
  // With the error code passed, a failure to create is kept for the message below instead of
  // thrown, and a folder already there is no failure.
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder))
    throw std::runtime_error(
        folder + " cannot be made: " + (error ? error.message() : "it is not a folder"));
  // Creating a file in a folder takes both write and search permission.
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error(folder + " cannot be written: " + std::strerror(errno));
}

} // namespace bm::sim
