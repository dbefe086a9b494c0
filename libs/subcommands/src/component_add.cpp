/*
 * Registers a component together with its heartbeat source and metadata allowlist, and reports
 * both new ids. register_component checks the kind text and the dependency before it touches the
 * document, so a failure leaves the document unchanged. It then inserts the component, a source
 * with the default interval and grace and no heartbeat seen yet, and an allowlist holding the
 * default metadata key. handle wraps it for component-add and always lets it mint a fresh id.
 */
#include "velkin_subcommands/handlers.hpp"

namespace velkin_subcommands {

using namespace velkin_contracts;

std::expected<Registered, std::string> register_component(const ComponentAdd& args, const Timestamp& now,
                                                         VigilState& state, const std::optional<ComponentId>& id) {
  // The match is exact: the end-to-end test shows "Api" rejected where "api" is accepted.
  const auto kind = from_text<ComponentType>(args.kind);
  if (!kind) return std::unexpected("unknown component kind '" + args.kind + "'");
  VigilComponent component;
  // A caller-supplied id is used as given. Without one, each call mints a new id, so adding the
  // same name twice gives two separate components.
  component.component_id = id ? *id : ComponentId::new_id();
  if (args.depends_on) {
    if (!state.components.contains(*args.depends_on)) {
      return std::unexpected("dependency " + args.depends_on->to_string() + " does not exist");
    }
    component.dependencies = {*args.depends_on};
  }
  // Tenant and workspace ids are fresh for each registration, so two components never share them.
  component.tenant_id = TenantId::new_id();
  component.workspace_id = WorkspaceId::new_id();
  auto product = Slug::from("saltline");
  if (!product) return std::unexpected(product.error().message());
  component.contract_version = 1;
  component.product_id = std::move(*product);
  component.name = args.name;
  component.component_type = *kind;
  component.status = ComponentStatus::Unknown;
  // Both stamps come from the run's single now, so created_at equals updated_at.
  component.created_at = now;
  component.updated_at = now;
  // Copied out because the move below leaves component unusable.
  const ComponentId component_id = component.component_id;
  state.components.emplace(component_id, std::move(component));

  const SourceId source_id = SourceId::new_id();
  state.sources.emplace(source_id, HeartbeatSource{.source_id = source_id,
                                                   .component_id = component_id,
                                                   .expected_interval_seconds = defaults::kHeartbeatIntervalSeconds,
                                                   .grace_period_seconds = defaults::kGracePeriodSeconds,
                                                   .last_seen_at = std::nullopt,
                                                   .last_sequence = 0});
  // last_sequence 0 above means the first accepted beat must carry sequence 1 or more. The new
  // source starts with exactly one allowed metadata key.
  state.metadata_allowlist[source_id] = {std::string(defaults::kMetadataKey)};
  return Registered{component_id, source_id};
}

HandlerResult handle(const ComponentAdd& args, const Timestamp& now, VigilState& state) {
  const auto registered = register_component(args, now, state);
  if (!registered) return std::unexpected(registered.error());
  const auto& [component_id, source_id] = *registered;
  const std::string component_text = component_id.to_string();
  const std::string source_text = source_id.to_string();
  return Output{JsonValue::Object{{"component", component_text}, {"source", source_text}},
                "component " + component_text + " registered (source " + source_text + ")"};
}

}  // namespace velkin_subcommands
