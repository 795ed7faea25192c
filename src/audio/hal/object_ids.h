#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio/hal/audio_hal.h"

namespace vornek {

// Ids for a sound server's objects, by a key that names them ("sink:NAME", "node:NAME",
// "pid:123", "stream:…"): a key keeps its id for the adapter's life, so an id the engine holds
// still means the same device after the server renumbers or re-creates it.
class ObjectIds {
 public:
  // The key's id, made on first use.
  AudioObjectID idFor(const std::string& key) {
    auto it = ids.find(key);
    if (it != ids.end()) return it->second;
    const AudioObjectID id = next++;
    ids.emplace(key, id);
    keys.emplace(id, key);
    return id;
  }
  std::optional<AudioObjectID> find(const std::string& key) const {
    auto it = ids.find(key);
    return it == ids.end() ? std::nullopt : std::optional<AudioObjectID>(it->second);
  }
  // What follows `prefix` in the key the id was made for; nothing for an id made otherwise or
  // with another prefix.
  std::optional<std::string> keyOf(AudioObjectID id, std::string_view prefix = {}) const {
    auto it = keys.find(id);
    if (it == keys.end() || it->second.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return it->second.substr(prefix.size());
  }
  // An id with no key (our own aggregates and taps).
  AudioObjectID fresh() { return next++; }

 private:
  std::map<std::string, AudioObjectID> ids;
  std::map<AudioObjectID, std::string> keys;
  AudioObjectID next = 100;
};

}  // namespace vornek
