// What a MIDI system's ports carried, as the programs' JSON reports give it (orva-t9's "link.midi",
// the simulator's "midi"). Header only, for the programs, whose documents protocol/json_document.h
// writes.
#pragma once

#include <nlohmann/json.hpp>

#include "midi/midi_system.h"

namespace orva {

// The pace, where the system measures it: how many sends followed a delivery, and the quantiles of
// the microseconds from the delivering thread's taking the cycle's messages to that send.
inline nlohmann::json CountersJson(const MidiLinkCounters& c) {
  nlohmann::json j = {{"queued", c.queued},     {"written", c.written},
                      {"received", c.received}, {"dropped", c.dropped},
                      {"refused", c.refused},   {"unavailable_buffers", c.unavailableBuffers},
                      {"xruns", c.xruns},       {"lost_by_server", c.lostByServer}};
  const PaceHistogram& pace = c.answerToSend;
  if (pace.Samples() != 0) {
    j["answer_to_send_us"] = {{"samples", pace.Samples()},  {"p10", pace.Quantile(0.10)},
                              {"p50", pace.Quantile(0.50)}, {"p90", pace.Quantile(0.90)},
                              {"p99", pace.Quantile(0.99)}, {"p999", pace.Quantile(0.999)}};
  }
  return j;
}

}  // namespace orva
