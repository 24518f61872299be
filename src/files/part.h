// The file manager as a part of the node: its thirteen routes over one base directory. Built
// by the server only when an application directory is configured; the AuditSink must outlive
// the part.
#pragma once

#include <memory>
#include <string>

#include "module/part.h"

namespace vt::files {

std::unique_ptr<module::Part> NewPart(std::string app_dir, module::AuditSink& audit);

}  // namespace vt::files
