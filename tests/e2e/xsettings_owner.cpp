/*
 * Plays a desktop's XSETTINGS manager for tests. The constructor encodes the integer settings in
 * the protocol's layout, stores them as a property on the selection client's window, takes the
 * screen's settings selection with that window and announces it on the root window with a MANAGER
 * message. After a sync it reads the owner back and throws if it is not that window.
 */
#include "e2e/xsettings_owner.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "e2e/selection_client.hpp"

namespace sorvel::testing {
namespace {

// The property's layout: byte order, serial, count, then each setting (type, name padded to
// four bytes, its serial, its value), all in this machine's byte order.
class Writer {
 public:
  template <class T>
  void put(T value) {
    // Appends the value's raw bytes, so multi-byte fields come out in this machine's order, which
    // is what the byte-order flag written first declares.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out_.insert(out_.end(), bytes, bytes + sizeof value);
  }
  void put_padded(const std::string& text) {
    out_.insert(out_.end(), text.begin(), text.end());
    while (out_.size() % 4 != 0) out_.push_back(0);
  }
  const std::vector<unsigned char>& bytes() const { return out_; }

 private:
  std::vector<unsigned char> out_;
};

std::vector<unsigned char> settings_property(const std::map<std::string, int>& settings) {
  Writer w;
  const std::uint16_t probe = 1;
  // The first byte of a 16-bit 1 is nonzero only on a little-endian machine.
  unsigned char little = *reinterpret_cast<const unsigned char*>(&probe);
  w.put<std::uint8_t>(little != 0 ? LSBFirst : MSBFirst);
  w.put<std::uint8_t>(0);
  w.put<std::uint16_t>(0);
  w.put<std::uint32_t>(0);  // serial
  w.put<std::uint32_t>(static_cast<std::uint32_t>(settings.size()));
  for (const auto& [name, value] : settings) {
    w.put<std::uint8_t>(0);  // an integer
    w.put<std::uint8_t>(0);
    w.put<std::uint16_t>(static_cast<std::uint16_t>(name.size()));
    w.put_padded(name);
    w.put<std::uint32_t>(0);  // changed at serial 0
    w.put<std::int32_t>(value);
  }
  return w.bytes();
}

}  // namespace

struct XSettingsOwner::Impl {
  SelectionClient client;
};

XSettingsOwner::XSettingsOwner(const std::map<std::string, int>& settings) : impl_(new Impl) {
  Display* d = impl_->client.display();
  Window root = DefaultRootWindow(d);
  Window window = impl_->client.window();
  Atom property = impl_->client.atom("_XSETTINGS_SETTINGS");
  auto bytes = settings_property(settings);
  XChangeProperty(d, window, property, property, 8, PropModeReplace, bytes.data(), static_cast<int>(bytes.size()));
  // There is one selection per screen: screen 0 gives "_XSETTINGS_S0".
  std::string name = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  Atom selection = impl_->client.atom(name.c_str());
  XSetSelectionOwner(d, selection, window, CurrentTime);
  // Clients already running learn of the new manager from the root window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = root;
  event.xclient.message_type = impl_->client.atom("MANAGER");
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = static_cast<long>(selection);
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(d, root, False, StructureNotifyMask, &event);
  // Flushes the requests and waits for the server, so the owner read below reflects them.
  XSync(d, False);
  if (XGetSelectionOwner(d, selection) != window) {
    // A throwing constructor runs no destructor, so the implementation must be freed here.
    delete impl_;
    throw std::runtime_error("the settings selection is taken");
  }
}

XSettingsOwner::~XSettingsOwner() { delete impl_; }

}  // namespace sorvel::testing
