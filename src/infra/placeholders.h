// The placeholders through which manifests name outputs: {{name}} in the env values of a
// requirement (one output of that kind or service), and {{infra.KIND.NAME}} or
// {{services.SVC.NAME}} in injected files. Each form leaves the other, and secret references,
// as they stand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "infra/capability.h"

namespace morlisk::infra {

// Fills every output placeholder from `outputs`. A missing name gives an error naming the first
// one; `context` says where the text comes from.
base::Result<std::string> Render(std::string_view text, const StringMap& outputs,
                                 const std::string& context);

// Fills every address placeholder from `addresses` (infra.KIND.NAME and services.SVC.NAME).
base::Result<std::string> RenderFile(std::string_view text, const StringMap& addresses,
                                     const std::string& context);

// A service's outputs: url, host and port.
StringMap ServiceOutputs(const std::string& name, int64_t port);

// The name of every output placeholder in order, repeats included.
Texts TemplateKeys(std::string_view text);

}  // namespace morlisk::infra
