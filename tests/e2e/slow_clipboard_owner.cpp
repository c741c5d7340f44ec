#include "e2e/slow_clipboard_owner.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "e2e/selection_client.hpp"

namespace sorvel::testing {

struct SlowClipboardOwner::Impl {
  SelectionClient client;
  Display* d = client.display();
  Atom clipboard = client.atom("CLIPBOARD"), targets = client.atom("TARGETS"), utf8 = client.atom("UTF8_STRING");
  std::vector<Atom> images;

  void put(const XSelectionRequestEvent& request, Atom type, const std::string& bytes, XSelectionEvent& reply) const {
    XChangeProperty(d, request.requestor, request.property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    reply.property = request.property;
  }
};

SlowClipboardOwner::SlowClipboardOwner(std::string text, int image_forms, std::chrono::milliseconds per_image)
    : text_(std::move(text)), per_image_(per_image), impl_(new Impl) {
  Impl& m = *impl_;
  for (int i = 0; i < image_forms; ++i) m.images.push_back(m.client.atom(image_form(i).c_str()));
  auto answer = [this, &m](const XSelectionRequestEvent& request, XSelectionEvent& reply) {
    if (request.target == m.targets) {
      std::vector<long> offered = {static_cast<long>(m.targets), static_cast<long>(m.utf8)};
      for (Atom a : m.images) offered.push_back(static_cast<long>(a));
      XChangeProperty(m.d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = request.property;
    } else if (request.target == m.utf8) {
      m.put(request, m.utf8, text_, reply);
    } else if (std::find(m.images.begin(), m.images.end(), request.target) != m.images.end()) {
      ++image_requests_;
      // The picture takes this long to make: the owner answers nothing else meanwhile.
      std::this_thread::sleep_for(per_image_);
      m.put(request, request.target, "pixels", reply);
    }
  };
  auto take_when_asked = [this, &m] {
    std::lock_guard lock(mutex_);
    if (!take_asked_) return;
    XSetSelectionOwner(m.d, m.clipboard, m.client.window(), CurrentTime);
    XSync(m.d, False);
    image_requests_ = 0;
    take_asked_ = false;
    taken_.notify_all();
  };
  m.client.serve(answer, take_when_asked);
}

SlowClipboardOwner::~SlowClipboardOwner() { delete impl_; }

void SlowClipboardOwner::take() {
  std::unique_lock lock(mutex_);
  take_asked_ = true;
  taken_.wait(lock, [&] { return !take_asked_; });
}

}  // namespace sorvel::testing
