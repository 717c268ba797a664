// The source's poll side: the poll thread runs the link's loop (simlink/link_loop.h), publishes
// what each exchange read for the network loop and the web gauge, and sends the changes to the
// authenticated mirrors itself, at once: waking the network loop for it would add a thread's
// wake-up to every change's way to the gauge. It only ever reads from the simulator: nothing
// that arrives over the network reaches it.
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "mirror/mirror_log.h"
#include "mirror/mirror_trace.h"
#include "mirror/source_parts.h"
#include "simlink/link_loop.h"
#include "common/sim_link_result.h"
#include "web/web_gauge.h"

namespace Mirror {
namespace SourceParts {
namespace {

void publish(Source& source, const Snapshot& snapshot) {
  EnterCriticalSection(&source.shared.lock);
  source.shared.snapshot = snapshot;
  LeaveCriticalSection(&source.shared.lock);
}


// The two speeds, the link state and when it last answered, to the web gauge (nothing unless
// it runs).
void publishToWeb(const Source& source, const Snapshot& snapshot) {
  double speeds[2] = {0.0, 0.0};
  for (std::size_t engine = 0; engine < 2; ++engine) {
    const std::size_t at = source.shared.items.speeds[engine];
    if (at != SourceItems::None) std::memcpy(&speeds[engine], snapshot.values[at].data(), sizeof(double));
  }
  WebGauge::publish(speeds[0], speeds[1], snapshot.up, snapshot.lastExchangeMs);
}

// The poll thread's side of the link's loop.
class Poller : public LinkLoop::Listener {
 public:
  explicit Poller(Source& source) : source_(source) {
    last_.values.assign(source.shared.items.items.size(), {});
    now_ = last_;
  }

  void openFailed(SimLinkResult result) override {
    if (result != lastFailure_) MirrorLog::line("simulator link down: %s", simLinkResultName(result));
    lastFailure_ = result;
  }

  void opened() override {
    lastFailure_ = SimLinkResult::Ok;
    MirrorLog::line("simulator link up");
  }

  void exchanged(const std::vector<std::vector<std::uint8_t>>& values, std::int64_t beganUs,
                 std::int64_t endedUs) override {
    for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(now_.values[i].data(), values[i].data(), values[i].size());
    now_.up = true;
    now_.lastExchangeMs = endedUs / 1000;
    publishToWeb(source_, now_);
    publish(source_, now_);
    if (now_.up != last_.up || now_.values != last_.values) {
      if (now_.values != last_.values) MIRROR_TRACE_CHANGE(beganUs, endedUs);
      sendChangesNow(source_, now_);
    }
    last_ = now_;
  }

  bool stopping() override { return source_.shared.stopping.load(); }

  void lost(SimLinkResult result, std::size_t answered) override {
    lastFailure_ = result;
    if (result != SimLinkResult::Ok) {
      MirrorLog::line("simulator link lost: %s", simLinkResultName(result));
    } else {
      MirrorLog::line("simulator link lost: the server answered %u of %u items",
                      static_cast<unsigned>(answered), static_cast<unsigned>(source_.shared.items.items.size()));
    }
    now_.up = false;
    publishToWeb(source_, now_);
    publish(source_, now_);
    sendChangesNow(source_, now_);
    last_ = now_;
  }

 private:
  Source& source_;
  Snapshot last_;
  Snapshot now_;
  SimLinkResult lastFailure_ = SimLinkResult::Ok;
};

}  // namespace

DWORD WINAPI pollThread(void* argument) {
  Source& source = *static_cast<Source*>(argument);
  std::vector<LinkLoop::ReadItem> items;
  for (const ItemSpec& item : source.shared.items.items) items.push_back({item.offset, item.size});
  Poller poller(source);
  LinkLoop::run(items, poller);
  return 0;
}

}  // namespace SourceParts
}  // namespace Mirror
