// What Hostile sends: one crafted message, described in words as a scenario's "hostile" line
// gives it. bmsim reads the words to refuse a wrong line before a device boots; Hostile reads the
// same words on the device and sends.
//
//   SERVICE ID [as=APP] [inline | region | regions=N] [no-address] [length=N] [times=N]
//   [numbered=K] PAYLOAD
//   PAYLOAD: none | hex:HEX | filler:SIZE | arrays:DEPTH | archive KEY=VALUE... | archive VALUE
//   VALUE:   string:TEXT | url:TEXT | number:N | data:HEX | bool:true|false
//            | {KEY=VALUE,...} | [VALUE,...]
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bm::hosts::hostile {

// A value of an archived object graph.
struct Value {
  enum class Kind { String, URL, Number, Data, Bool, Dictionary, Array };
  Kind kind = Kind::String;
  std::string text;         // a string's or URL's text, a number's or boolean's word, data's bytes
  std::vector<Value> items; // an array's, or a dictionary's values
  std::vector<std::string> keys; // a dictionary's, one for each of its values
};

struct Payload {
  enum class Kind {
    None,    // no payload: the 44-byte message of an empty request
    Bytes,   // raw bytes
    Filler,  // size bytes of filler
    Arrays,  // an XML property list of depth nested arrays (about 15 bytes a level)
    Archive, // a keyed archive of root
  };
  Kind kind = Kind::None;
  std::string bytes;
  uint64_t size = 0;
  uint64_t depth = 0;
  Value root;
};

struct Plan {
  std::string service;
  int32_t id = 0;
  // The bundle identifier of the app whose process sends, compromised: its messages carry that
  // app's audit token. Empty: Hostile itself, the sandboxed stranger.
  std::string as;
  // Where the payload travels: behind the inline length, or in out-of-line regions (each
  // region a copy of the payload). Automatic: inline up to kInlineLimit bytes, as the library
  // sends.
  enum class Placement { Automatic, Inline, Regions };
  Placement placement = Placement::Automatic;
  uint32_t regions = 1;
  bool noAddress = false;               // each region's descriptor gives its size, no address
  std::optional<uint32_t> inlineLength; // the inline length field, whatever the bytes are
  uint32_t times = 1;                   // the same message, this many times
  // Each message of the burst its own: every "{n}" in the archive's texts becomes the
  // message's number, this one for the first, counting up.
  std::optional<uint64_t> numberedFrom;
  Payload payload;
};

// The largest payload that the library carries inline.
inline constexpr uint64_t kInlineLimit = 4096;
// The most filler a line may ask for.
inline constexpr uint64_t kMaxFiller = 64ull << 20;

// A size in bytes as a line gives one: digits, with K or M (KiB, MiB) after them, at most most;
// throws std::invalid_argument saying what is wrong, naming the value what.
uint64_t sizeInBytes(const std::string &word, const char *what, uint64_t most);

// Reads the words; throws std::invalid_argument saying what is wrong.
Plan parsePlan(const std::vector<std::string> &words);

// The payload's bytes for every kind but Archive, which the sender makes with its Foundation.
std::string payloadBytes(const Payload &payload);

} // namespace bm::hosts::hostile
