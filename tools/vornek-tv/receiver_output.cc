/*
 * Turns the computer's state document and telemetry into text for people, and a JSON value into a
 * single compact line. Small typed lookups answer null for a missing member or a wrong type, so
 * describeState can skip or replace what it cannot read. Its parts are joined in a fixed order,
 * and nothing is kept between calls.
 */
#include "receiver_output.h"

#include <cstdio>

namespace vornek::tv {

namespace {

using nlohmann::json;

std::string fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string signedFixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%+.*f", decimals, v);
  return buf;
}

// number_float stands for a number of whatever kind here: JSON 1 parses as an integer, and an
// exact type match would reject a volume sent as 1 instead of 1.0. Other types must match exactly.
const json* get(const json& o, const char* key, json::value_t type) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end()) return nullptr;
  if (type == json::value_t::number_float ? !it->is_number() : it->type() != type) return nullptr;
  return &*it;
}

const json* num(const json& o, const char* k) { return get(o, k, json::value_t::number_float); }
const json* boolean(const json& o, const char* k) { return get(o, k, json::value_t::boolean); }
const json* str(const json& o, const char* k) { return get(o, k, json::value_t::string); }

}  // namespace

std::string describeState(const json& s) {
  std::string out;
  auto add = [&](const std::string& part) {
    // The separator goes in before a part and only once something is there, so skipped parts leave
    // no stray dots.
    if (!out.empty()) out += " · ";
    out += part;
  };
  if (auto* h = str(s, "hostName")) add(h->get<std::string>());
  if (auto* v = num(s, "volume")) add("volume " + fixed(v->get<double>(), 2));
  if (auto* b = boolean(s, "bypassed")) add(b->get<bool>() ? "EQ bypassed" : "EQ on");
  if (auto* m = boolean(s, "mono")) add(m->get<bool>() ? "mono" : "stereo");
  if (auto* t = num(s, "tiltDb")) add("tilt " + signedFixed(t->get<double>(), 1) + " dB");
  if (auto* bands = get(s, "bands", json::value_t::array)) {
    std::string g = "bands";
    for (const auto& b : *bands) {
      auto* gain = num(b, "gain");
      g.push_back(' ');
      // A band without a numeric gain shows as ?, so the gains after it keep their position in the
      // list.
      g.append(gain ? signedFixed(gain->get<double>(), 1) : std::string("?"));
    }
    add(g);
  }
  if (auto* mf = get(s, "masterFilters", json::value_t::object)) {
    std::string f;
    auto* hpf = boolean(*mf, "hpfEnabled");
    auto* lpf = boolean(*mf, "lpfEnabled");
    // The num() check must come before the [] below: on a const object, [] requires the key to
    // exist.
    if (hpf && hpf->get<bool>() && num(*mf, "hpfFreq")) {
      f += "HPF " + fixed((*mf)["hpfFreq"].get<double>(), 0) + " Hz";
    }
    if (lpf && lpf->get<bool>() && num(*mf, "lpfFreq")) {
      if (!f.empty()) f.append(", ");
      f.append("LPF ").append(fixed((*mf)["lpfFreq"].get<double>(), 0)).append(" Hz");
    }
    if (!f.empty()) add(f);
  }
  std::string route;
  if (auto* i = str(s, "inputName")) route = i->get<std::string>();
  if (auto* o = str(s, "outputName")) route.append(" → ").append(o->get_ref<const std::string&>());
  if (!route.empty()) add(route);
  if (auto* r = boolean(s, "running"); r && !r->get<bool>()) add("engine stopped");
  if (auto* track = get(s, "track", json::value_t::object)) {
    std::string t;
    if (auto* a = str(*track, "artist")) t = a->get<std::string>();
    if (auto* n = str(*track, "name")) {
      if (!t.empty()) t.append(" – ");
      t.append(n->get_ref<const std::string&>());
    }
    if (!t.empty()) {
      auto* ps = str(s, "playerState");
      std::string part = ps ? ps->get<std::string>() : std::string("track");
      part.append(": ").append(t);
      add(part);
    }
  }
  return out;
}

std::string describeTelemetry(const Telemetry& t) {
  // Undoes the integer scaling: h[0] = 512 prints as 0.512 and h[6] = -32 as -3.2. Dividing by
  // 1000.0 rather than 1000 keeps the fraction.
  return "L " + fixed(t.h[0] / 1000.0, 3) + " R " + fixed(t.h[1] / 1000.0, 3) + " · peak " +
         fixed(t.h[6] / 10.0, 1) + " dB · correlation " + fixed(t.h[7] / 1000.0, 2);
}

std::string jsonLine(const json& object) {
  // Indent -1 keeps the object on one line, and invalid UTF-8 is replaced where the default
  // handler would throw.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vornek::tv
