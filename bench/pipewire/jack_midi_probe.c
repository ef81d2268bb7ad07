/* A probe of MIDI loss between two bare JACK clients in one process: "probe-w" writes one
 * 10-byte SysEx every cycle (a sequence number and its cycle's frame time), "probe-r" reads.
 * Both log per cycle (CLOCK_MONOTONIC, the frame time); after the run the losses are set
 * against the timing: was the writer's next cycle over before the reader's first read after it?
 *   jack_midi_probe SECONDS [EVERY [CHURN-MS]]: EVERY, write in every EVERY-th cycle (1); CHURN-MS, a third
 *   client registers and unregisters a port every CHURN-MS ms while the writer has a port
 *   registration callback that takes 1 ms. Built by hand, not by CMake:
 *   gcc -O2 -o build/h/jack_midi_probe bench/pipewire/jack_midi_probe.c -ljack         */
#include <jack/jack.h>
#include <jack/midiport.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAXLOG 2000000
typedef struct { uint64_t t; uint32_t frame; int32_t seq; int32_t count; uint32_t wframe; } entry;
static entry *wlog, *rlog;
static volatile long nw, nr;
static jack_port_t *wport, *rport;
static jack_client_t *wc, *rc;
static int every = 1;
static void onreg(jack_port_id_t id, int reg, void *arg) { usleep(1000); }
static uint32_t wcycles;
static volatile int running = 1;
static int32_t *got;     /* per sequence: times received */

static uint64_t now(void) { struct timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts); return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec; }

static int wprocess(jack_nframes_t n, void *arg) {
  void *buf = jack_port_get_buffer(wport, n);
  jack_midi_clear_buffer(buf);
  if (!running || nw >= MAXLOG) return 0;
  if ((wcycles++ % (uint32_t)every) != 0) return 0;
  uint32_t frame = jack_last_frame_time(wc);
  int32_t seq = (int32_t)nw;
  uint8_t m[10] = {0xF0, 0x7D, seq & 0x7F, (seq >> 7) & 0x7F, (seq >> 14) & 0x7F,
                   frame & 0x7F, (frame >> 7) & 0x7F, (frame >> 14) & 0x7F, (frame >> 21) & 0x7F, 0xF7};
  if (jack_midi_event_write(buf, 0, m, sizeof m) != 0) return 0;
  wlog[nw].frame = frame; wlog[nw].seq = seq; wlog[nw].t = now();
  nw++;
  return 0;
}

static int rprocess(jack_nframes_t n, void *arg) {
  if (nr >= MAXLOG) return 0;
  entry *e = &rlog[nr];
  e->t = now();
  e->frame = jack_last_frame_time(rc);
  void *buf = jack_port_get_buffer(rport, n);
  uint32_t count = jack_midi_get_event_count(buf);
  e->count = (int32_t)count; e->seq = -1;
  for (uint32_t i = 0; i < count; i++) {
    jack_midi_event_t ev;
    if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size != 10) continue;
    int32_t seq = ev.buffer[2] | ev.buffer[3] << 7 | ev.buffer[4] << 14;
    if (e->seq < 0) { e->seq = seq; e->wframe = ev.buffer[5] | ev.buffer[6] << 7 | ev.buffer[7] << 14 | (uint32_t)ev.buffer[8] << 21; }
    if (seq < MAXLOG) got[seq]++;
  }
  nr++;
  return 0;
}

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  every = argc > 2 ? atoi(argv[2]) : 1;
  int churn = argc > 3 ? atoi(argv[3]) : 0; /* ms between port (un)registrations of a third client; the writer hears of each */
  wlog = calloc(MAXLOG, sizeof *wlog); rlog = calloc(MAXLOG, sizeof *rlog); got = calloc(MAXLOG, sizeof *got);
  wc = jack_client_open("probe-w", JackNoStartServer, NULL);
  rc = jack_client_open("probe-r", JackNoStartServer, NULL);
  if (!wc || !rc) { fprintf(stderr, "no server\n"); return 1; }
  wport = jack_port_register(wc, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  rport = jack_port_register(rc, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(wc, wprocess, NULL);
  jack_set_process_callback(rc, rprocess, NULL);
  if (churn) jack_set_port_registration_callback(wc, onreg, NULL);
  running = 0;
  jack_activate(rc); jack_activate(wc);
  if (jack_connect(wc, "probe-w:out", "probe-r:in") != 0) { fprintf(stderr, "connect failed\n"); return 1; }
  for (int i = 0; i < 200 && jack_port_connected(rport) == 0; i++) usleep(10000);
  usleep(300000);
  running = 1;
  if (churn) { jack_client_t *cc = jack_client_open("probe-churn", JackNoStartServer, NULL); jack_activate(cc);
    for (long t = 0; t < seconds * 1000L; t += 2 * churn) { jack_port_t *p = jack_port_register(cc, "x", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0); usleep(churn * 1000); jack_port_unregister(cc, p); usleep(churn * 1000); }
    jack_client_close(cc); } else
  sleep((unsigned)seconds);
  running = 0;
  usleep(300000);
  jack_deactivate(wc); jack_deactivate(rc);
  long written = nw, reads = nr, lost = 0, dup = 0, predicted = 0, lostPredicted = 0;
  long ri = 0;
  for (long s = 0; s < written; s++) {
    /* the reader's first cycle that began after the writer's cycle s */
    while (ri < reads && rlog[ri].t < wlog[s].t) ri++;
    int pred = ri < reads && s + 1 < written && wlog[s + 1].t < rlog[ri].t;
    if (pred) predicted++;
    if (got[s] == 0) { lost++; if (pred) lostPredicted++;
      if (lost <= 12) fprintf(stderr, "lost %ld: written at frame %u t=%.3f ms; next write +%.3f ms; reader's next read +%.3f ms frame %u%s\n",
        s, wlog[s].frame, (wlog[s].t - wlog[0].t) / 1e6, s + 1 < written ? (wlog[s + 1].t - wlog[s].t) / 1e6 : -1.0,
        ri < reads ? (rlog[ri].t - wlog[s].t) / 1e6 : -1.0, ri < reads ? rlog[ri].frame : 0, pred ? " (overwritten first)" : "");
    }
    if (got[s] > 1) dup += got[s] - 1;
  }
  jack_nframes_t q = jack_get_buffer_size(wc);
  long rskips = 0;
  for (long i = 1; i < reads; i++) if (rlog[i].frame - rlog[i - 1].frame > q) rskips += (rlog[i].frame - rlog[i - 1].frame) / q - 1;
  printf("quantum %u: written %ld, received %ld distinct, lost %ld, repeated %ld; writer's next cycle over before the reader read: %ld (%ld of them lost); reader cycles %ld, cycles it never ran %ld\n",
         q, written, written - lost, lost, dup, predicted, lostPredicted, reads, rskips);
  jack_client_close(wc); jack_client_close(rc);
  return 0;
}
