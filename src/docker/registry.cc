/*
 * Decides from the text of an image reference alone whether its registry is allowed.
 * ValidateImageRegistry loads the current validator, which turns away image IDs, extracts the
 * registry and looks it up in its set. InitAllowedRegistries swaps in a new validator through an
 * atomic shared pointer, so a check already running finishes on the one it loaded.
 */
#include "docker/registry.h"

#include <atomic>
#include <cctype>

#include "base/strings.h"

namespace vt::docker {
namespace {

// The built-in list, in force until start-up installs the configured one.
std::shared_ptr<const RegistryValidator> BuiltIn() {
  return std::make_shared<const RegistryValidator>(
      std::set<std::string>{std::string(kDefaultRegistry), "ghcr.io", "registry.morvek.io"},
      std::string(kDefaultRegistry));
}

std::atomic<std::shared_ptr<const RegistryValidator>>& Current() {
  static std::atomic<std::shared_ptr<const RegistryValidator>> current{BuiltIn()};
  return current;
}

// An image named by its content identifier rather than by repository: "sha256:<hex>", or bare
// hexadecimal of an identifier's length (12 to 64 digits). Such a reference names no
// registry, so the allow-list could not judge where it came from.
bool IsImageID(std::string_view ref) {
  if (base::StartsWith(ref, "sha256:")) return true;
  if (ref.size() < 12 || ref.size() > 64) return false;
  for (char c : ref) {
    // "deadbeefcafe" counts as an ID, while "deadbeefcafe:1" does not, because the colon is no
    // hexadecimal digit.
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

RegistryValidator::RegistryValidator(std::set<std::string> allowed, std::string default_registry)
    : allowed_(std::move(allowed)), default_reg_(std::move(default_registry)) {}

std::string RegistryValidator::ParseRegistry(std::string_view ref) const {
  std::string_view rest = ref;
  const size_t colon = rest.rfind(':');
  const size_t slash = rest.rfind('/');
  // Only a colon after the last slash starts a tag: "ghcr.io/a/b:1" loses ":1", but
  // "reg.io:5000/app" keeps its port.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    rest = rest.substr(0, colon);
  }
  const size_t first = rest.find('/');
  if (first == std::string_view::npos) return default_reg_;
  const std::string_view head = rest.substr(0, first);
  // A dot or colon marks the first part as a host; "library/nginx" has neither and gets the
  // default registry.
  if (head.find('.') != std::string_view::npos || head.find(':') != std::string_view::npos) {
    return std::string(head);
  }
  return default_reg_;
}

base::Status RegistryValidator::ValidateImage(std::string_view ref) const {
  if (ref.empty()) return base::InvalidArgument("image name cannot be empty");
  // Must come before the parse, which would cut "sha256:ab" to "sha256" and credit it to the
  // default registry.
  if (IsImageID(ref)) {
    return base::PermissionDenied("image " + base::Quote(ref) +
                                  " is given by ID; name it by repository and tag");
  }
  const std::string reg = ParseRegistry(ref);
  // The match is exact, port included: an entry "reg.io" does not admit "reg.io:5000".
  if (allowed_.count(reg) == 0) {
    return base::PermissionDenied("registry " + base::Quote(reg) +
                                  " is not in the allowed whitelist");
  }
  return base::Ok();
}

base::Status ValidateImageRegistry(std::string_view ref) {
  return Current().load()->ValidateImage(ref);
}

void InitAllowedRegistries(std::string_view list) {
  // Starts empty, so the default registry is allowed only if `list` names it, and an empty list
  // refuses every image.
  std::set<std::string> allowed;
  for (const auto& piece : base::Split(list, ',')) {
    const std::string_view name = base::TrimSpace(piece);
    if (!name.empty()) allowed.insert(std::string(name));
  }
  Current().store(
      std::make_shared<const RegistryValidator>(std::move(allowed), std::string(kDefaultRegistry)));
}

}  // namespace vt::docker
