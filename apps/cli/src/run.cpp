#include "run.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "exit_status.hpp"
#include "velkin_subcommands/handlers.hpp"
#include "velkin_state_store/mapped_fault.hpp"
#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkinctl {
namespace {

// Prints the JSON value in compact form, or the text, followed by a line end.
std::expected<void, std::string> emit(bool json, const Output& output) {
  std::string line;
  if (json) {
    const auto* value = std::get_if<JsonValue>(&output.json);
    line = brask_contracts::json::to_compact(value ? *value : std::get<std::function<JsonValue()>>(output.json)());
  } else {
    line = output.text;
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return std::unexpected(velkin_state_store::os_error(errno));
  }
  return {};
}

// The document of the latest run, never freed: the process ends right after its run, and
// handing a large document's memory back node by node would cost a good share of a load.
// A later run in the same process frees the earlier document.
VigilState& keep_until_exit(VigilState&& state) {
  static auto* kept = new VigilState();
  *kept = std::move(state);
  return *kept;
}

}  // namespace

std::expected<void, std::string> run(const Cli& cli) {
  const Timestamp now = Timestamp::now();
  const bool writes = !std::holds_alternative<Summary>(cli.command);
  // Mapped, a file that another program shrinks meanwhile ends the run as a failed read.
  auto guard = velkin_state_store::MappedFaultGuard::install("error: " + velkin_state_store::os_error(EIO) + "\n",
                                                             kExitFailure);
  if (!guard) return std::unexpected(std::move(guard).error());
  std::optional<velkin_state_store::StateLock> lock;
  std::expected<VigilState, std::string> loaded;
  if (writes) {
    auto locked = velkin_state_store::lock_and_load(cli.state, velkin_state_store::Reading::Mapped);
    if (!locked) return std::unexpected(std::move(locked).error());
    lock.emplace(std::move(locked->lock));
    loaded = std::move(locked->state);
  } else {
    loaded = velkin_state_store::load_state(cli.state, velkin_state_store::Reading::Mapped);
  }
  if (!loaded) return std::unexpected(std::move(loaded).error());
  VigilState& state = keep_until_exit(std::move(*loaded));
  auto output = std::visit([&](const auto& args) { return handle(args, now, state); }, cli.command);
  if (!output) return std::unexpected(std::move(output).error());
  if (writes) {
    if (auto saved = velkin_state_store::save_state(cli.state, state); !saved) return saved;
    lock.reset();
  }
  return emit(cli.json, *output);
}

}  // namespace velkinctl
