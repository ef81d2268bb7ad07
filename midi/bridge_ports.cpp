#include "midi/bridge_ports.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <regex>

namespace orva {
namespace {

// An ALSA sequencer port as RtMidi names it: "client:port 24:0".
struct AlsaName {
  std::string client, port;
  int clientId = -1, portId = -1;
};

std::optional<AlsaName> ParseAlsaName(const std::string& name) {
  static const std::regex kAddress(R"(^(.*) ([0-9]+):([0-9]+)$)");
  std::smatch m;
  if (!std::regex_match(name, m, kAddress)) return std::nullopt;
  const std::string names = m[1];
  const auto colon = names.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return AlsaName{names.substr(0, colon), names.substr(colon + 1), std::stoi(m[2]), std::stoi(m[3])};
}

// Each bridge replaces the characters it does not allow in a JACK name: those that are neither
// alphanumeric nor in keep become replacement.
std::string Cleaned(std::string text, const char* keep, char replacement) {
  for (char& c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && std::strchr(keep, c) == nullptr) c = replacement;
  }
  return text;
}
// JACK 1's alsa_midi and a2jmidid put ' ' for what JACK_IS_VALID_PORT_NAME_CHAR refuses.
std::string A2jCleaned(const std::string& text) { return Cleaned(text, " /_:()-[]", ' '); }
std::string Jack1Cleaned(const std::string& text) { return Cleaned(text, " /_()-[]", ' '); }
// jackd2 1.9.22 on: ' ' for the rest; its raw driver keeps ',' too.
std::string Jackd2Cleaned(const std::string& text) { return Cleaned(text, " /_:()", ' '); }
std::string Jackd2RawCleaned(const std::string& text) { return Cleaned(text, " /_:(),", ' '); }
// jackd2 up to 1.9.21: '-' for the rest (its raw driver for everything but letters and digits).
std::string Jackd2OldCleaned(const std::string& text) { return Cleaned(text, "/_:()", '-'); }
// PipeWire's clean_name.
std::string PipeWireCleaned(const std::string& text) { return Cleaned(text, " /_:()[]", '-'); }

// JACK 1's rule for the name of an ALSA port, which jackd2 took over for its first alias: the port's
// name alone when it begins with the client's, else both.
std::string Jack1Label(const AlsaName& a) {
  return a.port.rfind(a.client, 0) == 0 ? a.port : a.client + " " + a.port;
}
// The port's name after the client's, where it begins with it (PipeWire 1.3.81 on).
std::string AfterClient(const AlsaName& a) {
  return a.port.rfind(a.client, 0) == 0 ? a.port.substr(a.client.size()) : a.port;
}

std::string DashesAsBlanks(std::string text) {
  std::replace(text.begin(), text.end(), '-', ' ');
  return text;
}

// One form in which a bridge names the ports it makes. Its pattern is matched against the port's
// name, or (onAlias) each of its aliases, and then:
// - device: the device's port as the form names it (see BridgedPort::device), from the match;
// - key and alsaKey: the same text, taken from the match and made from an ALSA port's names as the
//   bridge would make it; the port mirrors the ALSA port where they are equal, and where the
//   numbers the form carries (clientGroup, portGroup; 0 for none) equal the ALSA port's.
struct BridgeForm {
  MidiBridge bridge;
  bool onAlias;
  std::regex pattern;
  std::size_t sysExLimitBytes;
  std::string (*device)(const std::smatch&);
  std::string (*key)(const std::smatch&);
  std::string (*alsaKey)(const AlsaName&);
  int clientGroup;
  int portGroup;
  int portOffset;  // what the form adds to the ALSA port's number
  // Further checks on the name and every alias (jackd2's forms: its port names, the second alias).
  bool (*fits)(const std::string& name, const std::vector<std::string>& aliases);
};

bool AnyPort(const std::string& /*name*/, const std::vector<std::string>& /*aliases*/) { return true; }
bool SystemPort(const std::string& name) {
  static const std::regex kSystem(R"(^system:midi_(capture|playback)_[0-9]+$)");
  return std::regex_match(name, kSystem);
}
// jackd2 1.9.22's sequencer driver gives a second alias, "client:port (capture)"; its raw driver none.
bool HasSeqSecondAlias(const std::vector<std::string>& aliases) {
  static const std::regex kSecond(R"(^[^:]*:.* \((capture|playback)\)$)");
  return std::any_of(aliases.begin(), aliases.end(), [](const std::string& a) {
    return a.rfind("alsa_midi:", 0) != 0 && std::regex_match(a, kSecond);
  });
}

// The bridges that are clients of the ALSA sequencer beside the JACK server: a2jmidid, PipeWire's
// and JACK 1's, each known by its port names.
std::vector<BridgeForm> SequencerClientForms() {
  return {
      // a2jmidid 8 and 9: "a2j:client [24] (capture): port"; from 2019 on also the port's number,
      // "a2j:client [24] (capture): [0] port"; with -u neither number. 16 bytes at most from JACK to
      // ALSA (MAX_JACKMIDI_EV_SIZE): a longer event is skipped.
      {MidiBridge::kA2jmidid, false,
       std::regex(R"(^a2j:(.+?) (?:\[([0-9]+)\] )?\((capture|playback)\): (?:\[[0-9]+\] )?(.*)$)"), 16,
       [](const std::smatch& m) { return m[1].str() + ":" + m[4].str(); },
       [](const std::smatch& m) { return m[1].str() + ":" + m[4].str(); },
       [](const AlsaName& a) { return A2jCleaned(a.client) + ":" + A2jCleaned(a.port); }, 2, 0, 0, AnyPort},
      // PipeWire up to 1.2: "Midi-Bridge:card's long name:(capture_0) port" (or the client's name for
      // a client without a card). The long name holds the USB path; the port's name stays.
      {MidiBridge::kPipeWire, false, std::regex(R"(^Midi-Bridge:(.*):\((capture|playback)_([0-9]+)\) (.*)$)"),
       0, [](const std::smatch& m) { return m[4].str(); }, [](const std::smatch& m) { return m[4].str(); },
       [](const AlsaName& a) { return PipeWireCleaned(a.port); }, 0, 3, 0, AnyPort},
      // PipeWire from 1.3.81: "Midi-Bridge:client rest-of-port (capture)", the client's name once;
      // later "client: rest (capture)"; "[24:0] " before it where long names are enabled.
      {MidiBridge::kPipeWire, false,
       std::regex(R"(^Midi-Bridge:(?:\[([0-9]+):([0-9]+)\] )?(.*) \((capture|playback)\)$)"), 0,
       [](const std::smatch& m) { return m[3].str(); }, [](const std::smatch& m) { return m[3].str(); },
       [](const AlsaName& a) { return PipeWireCleaned(a.client + AfterClient(a)); }, 1, 2, 0, AnyPort},
      {MidiBridge::kPipeWire, false,
       std::regex(R"(^Midi-Bridge:(?:\[([0-9]+):([0-9]+)\] )?(.*) \((capture|playback)\)$)"), 0,
       [](const std::smatch& m) { return m[3].str(); }, [](const std::smatch& m) { return m[3].str(); },
       [](const AlsaName& a) { return PipeWireCleaned(a.client + ":" + AfterClient(a)); }, 1, 2, 0, AnyPort},
      // JACK 1's alsa_midi driver (jackd -X alsa_midi): "alsa_midi:port (out)". 64 bytes at most from
      // JACK to ALSA (MAX_JACKMIDI_EV_SIZE).
      {MidiBridge::kJack1AlsaMidi, false, std::regex(R"(^alsa_midi:(.*) \((out|in)\)$)"), 64,
       [](const std::smatch& m) { return m[1].str(); }, [](const std::smatch& m) { return m[1].str(); },
       [](const AlsaName& a) { return Jack1Cleaned(Jack1Label(a)); }, 0, 0, 0, AnyPort},
  };
}

// jackd2's own drivers, whose ports are "system:midi_capture_1": the device is in their aliases.
std::vector<BridgeForm> Jackd2Forms() {
  return {
      // jackd2 from 1.9.22, -X seq: "system:midi_capture_1", aliases "alsa_midi:port (out)" (JACK 1's
      // name) and "client:rest (capture)". It passes the first 1,024 bytes of a longer message.
      {MidiBridge::kJackd2Seq, true, std::regex(R"(^alsa_midi:(.*) \((out|in)\)$)"), 1024,
       [](const std::smatch& m) { return m[1].str(); }, [](const std::smatch& m) { return m[1].str(); },
       [](const AlsaName& a) { return Jackd2Cleaned(Jack1Label(a)); }, 0, 0, 0,
       [](const std::string& name, const std::vector<std::string>& aliases) {
         return SystemPort(name) && HasSeqSecondAlias(aliases);
       }},
      // jackd2 from 1.9.22, -X raw: the first alias alone, from the raw device's own names, which the
      // kernel gives the sequencer's port too.
      {MidiBridge::kJackd2Raw, true, std::regex(R"(^alsa_midi:(.*) \((out|in)\)$)"), 0,
       [](const std::smatch& m) { return m[1].str(); }, [](const std::smatch& m) { return m[1].str(); },
       [](const AlsaName& a) { return Jackd2RawCleaned(Jack1Label(a)); }, 0, 0, 0,
       [](const std::string& name, const std::vector<std::string>& aliases) {
         return SystemPort(name) && !HasSeqSecondAlias(aliases);
       }},
      // jackd2 up to 1.9.21, -X seq: aliases "alsa_pcm:client/midi_capture_1" and
      // "client:midi/capture_1", the port's number plus one, the client's blanks as '-'.
      {MidiBridge::kJackd2Seq, true, std::regex(R"(^alsa_pcm:(.*)/midi_(capture|playback)_([0-9]+)$)"), 1024,
       [](const std::smatch& m) {
         return DashesAsBlanks(m[1].str()) + ":midi/" + m[2].str() + "_" + m[3].str();
       },
       [](const std::smatch& m) { return m[1].str(); },
       [](const AlsaName& a) { return Jackd2OldCleaned(a.client); }, 0, 3, 1,
       [](const std::string& name, const std::vector<std::string>&) { return SystemPort(name); }},
      // jackd2 up to 1.9.21, -X raw: the alias "in-hw-1-0-0-ORVA-T9-MIDI-1", every character but
      // letters and digits made '-': "ORVA T9 (2)" and "ORVA T9" cannot be told apart by it, so it
      // names no device.
      {MidiBridge::kJackd2Raw, true, std::regex(R"(^(?:in|out)-hw-[0-9]+-[0-9]+-[0-9]+-(.*)$)"), 0,
       [](const std::smatch&) { return std::string(); }, [](const std::smatch& m) { return m[1].str(); },
       [](const AlsaName& a) { return Cleaned(a.port, "", '-'); }, 0, 0, 0,
       [](const std::string& name, const std::vector<std::string>&) { return SystemPort(name); }},
      // jackd2's raw MIDI backend beside the server's driver (jackd -X alsarawmidi): ports
      // "system_midi:capture_2", the alias "system:3-1 ORVA T9 1 in", the card's and device's numbers
      // plus one, the raw MIDI device's name (the card's, which the sequencer gives its client), and
      // the subdevice's number plus one (the sequencer's port's).
      {MidiBridge::kJackd2Raw, true, std::regex(R"(^system:[0-9]+-[0-9]+ (.*) ([0-9]+) (in|out)$)"), 0,
       [](const std::smatch& m) { return m[1].str() + " " + m[2].str(); },
       [](const std::smatch& m) { return m[1].str(); }, [](const AlsaName& a) { return a.client; }, 0, 2, 1,
       [](const std::string& name, const std::vector<std::string>&) {
         static const std::regex kSystemMidi(R"(^system_midi:(capture|playback)_[0-9]+$)");
         return std::regex_match(name, kSystemMidi);
       }},
  };
}

const std::vector<BridgeForm>& Forms() {
  static const std::vector<BridgeForm> kForms = [] {
    std::vector<BridgeForm> forms = SequencerClientForms();
    for (auto& form : Jackd2Forms()) forms.push_back(std::move(form));
    return forms;
  }();
  return kForms;
}

// Calls found(form, match) for the first of the port's names, own name first, that has a form.
template <class Found>
bool ForEachForm(const std::string& name, const std::vector<std::string>& aliases, Found found) {
  for (const auto& form : Forms()) {
    if (!form.fits(name, aliases)) continue;
    std::smatch m;
    if (!form.onAlias) {
      if (std::regex_match(name, m, form.pattern) && found(form, m)) return true;
      continue;
    }
    for (const auto& alias : aliases) {
      if (std::regex_match(alias, m, form.pattern) && found(form, m)) return true;
    }
  }
  return false;
}

}  // namespace

BridgedPort ParseBridgePort(const std::string& name, const std::vector<std::string>& aliases) {
  BridgedPort port;
  ForEachForm(name, aliases, [&](const BridgeForm& form, const std::smatch& m) {
    port = {form.bridge, form.device(m), form.onAlias, form.sysExLimitBytes};
    return true;
  });
  return port;
}

bool IsAlsaBridgePort(const std::string& name, const std::vector<std::string>& aliases) {
  return ParseBridgePort(name, aliases).bridge != MidiBridge::kNone;
}

bool MirrorsAlsaPort(const std::string& name, const std::vector<std::string>& aliases,
                     const std::string& alsaName) {
  const auto alsa = ParseAlsaName(alsaName);
  if (!alsa) return false;
  return ForEachForm(name, aliases, [&](const BridgeForm& form, const std::smatch& m) {
    if (form.key(m) != form.alsaKey(*alsa)) return false;
    if (form.clientGroup != 0 && m[form.clientGroup].matched &&
        std::stoi(m[form.clientGroup]) != alsa->clientId)
      return false;
    return form.portGroup == 0 || !m[form.portGroup].matched ||
           std::stoi(m[form.portGroup]) == alsa->portId + form.portOffset;
  });
}

std::vector<MidiPort> JoinBridgedPorts(std::vector<MidiPort> alsa, std::vector<MidiPort> jack,
                                       bool sequencer) {
  std::vector<MidiPort> ports = std::move(alsa);
  const std::size_t alsaPorts = ports.size();
  for (auto& p : jack) {
    const MidiBridge bridge = ParseBridgePort(p.name, p.aliases).bridge;
    if (!sequencer || bridge == MidiBridge::kNone) {
      ports.push_back(std::move(p));
      continue;
    }
    const auto alsaEnd = ports.begin() + static_cast<std::ptrdiff_t>(alsaPorts);
    const auto mirrored = std::find_if(ports.begin(), alsaEnd, [&](const MidiPort& a) {
      return MirrorsAlsaPort(p.name, p.aliases, a.name);
    });
    if (mirrored != alsaEnd) {
      if (!mirrored->twin) mirrored->twin = std::make_shared<const MidiPort>(std::move(p));
    } else if (bridge == MidiBridge::kJackd2Raw) {
      ports.push_back(std::move(p));
    }
  }
  return ports;
}

const char* BridgeName(MidiBridge bridge) {
  switch (bridge) {
    case MidiBridge::kA2jmidid:
      return "a2jmidid";
    case MidiBridge::kPipeWire:
      return "PipeWire's ALSA MIDI bridge";
    case MidiBridge::kJack1AlsaMidi:
      return "JACK 1's alsa_midi driver";
    case MidiBridge::kJackd2Seq:
      return "jackd's ALSA sequencer driver (-X seq)";
    case MidiBridge::kJackd2Raw:
      return "jackd's raw MIDI driver (-X raw)";
    case MidiBridge::kNone:
      break;
  }
  return "";
}

}  // namespace orva
