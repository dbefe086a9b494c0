-- The fleet: the state file's document, a table per kind of record. Instants are Unix seconds
-- (bigint: the years -9999 to 9999 that the state file holds, beyond timestamptz's range); the
-- people's texts are bytea, as text columns refuse NUL; a sequence is numeric(20), as bigint
-- stops at 2^63 - 1; lists keep their order in a position column. {{Name}} stands for the text
-- forms of the enumeration Name, as the program's table of it lists them.

CREATE TABLE components (
  component_id uuid PRIMARY KEY,
  contract_version integer NOT NULL CHECK (contract_version BETWEEN 0 AND 65535),
  tenant_id uuid NOT NULL,
  workspace_id uuid NOT NULL,
  product_id text NOT NULL,
  name bytea NOT NULL,
  component_type text NOT NULL CHECK (component_type IN ({{ComponentType}})),
  region bytea,
  status text NOT NULL CHECK (status IN ({{ComponentStatus}})),
  created_at bigint NOT NULL,
  updated_at bigint NOT NULL
);

-- A dependency may name a component that is gone: it counts as failing, so it is kept.
CREATE TABLE component_dependencies (
  component_id uuid NOT NULL REFERENCES components ON DELETE CASCADE,
  dependency_id uuid NOT NULL,
  PRIMARY KEY (component_id, dependency_id)
);

CREATE TABLE sources (
  source_id uuid PRIMARY KEY,
  component_id uuid NOT NULL,
  expected_interval_seconds bigint NOT NULL,
  grace_period_seconds bigint NOT NULL,
  last_seen_at bigint,
  last_sequence numeric(20, 0) NOT NULL CHECK (last_sequence BETWEEN 0 AND 18446744073709551615)
);
CREATE INDEX sources_by_component ON sources (component_id);

CREATE TABLE metadata_allowlist (
  source_id uuid NOT NULL,
  metadata_key bytea NOT NULL,
  PRIMARY KEY (source_id, metadata_key)
);

CREATE TABLE incidents (
  incident_id uuid PRIMARY KEY,
  tenant_id uuid NOT NULL,
  title bytea NOT NULL,
  severity text NOT NULL CHECK (severity IN ({{IncidentSeverity}})),
  status text NOT NULL CHECK (status IN ({{IncidentStatus}})),
  started_at bigint NOT NULL,
  acknowledged_at bigint,
  resolved_at bigint,
  summary_redacted bytea NOT NULL
);

CREATE TABLE incident_components (
  incident_id uuid NOT NULL REFERENCES incidents ON DELETE CASCADE,
  component_id uuid NOT NULL,
  PRIMARY KEY (incident_id, component_id)
);

CREATE TABLE incident_timeline (
  incident_id uuid NOT NULL REFERENCES incidents ON DELETE CASCADE,
  position integer NOT NULL,
  at bigint NOT NULL,
  from_status text NOT NULL,
  to_status text NOT NULL,
  PRIMARY KEY (incident_id, position)
);

CREATE TABLE rules (
  position integer PRIMARY KEY,
  rule_id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  name bytea NOT NULL,
  enabled boolean NOT NULL,
  component_id uuid NOT NULL,
  trigger_at text NOT NULL,
  severity text NOT NULL,
  cooldown_seconds bigint NOT NULL,
  target text NOT NULL CHECK (target IN ({{NotifyTarget}})),
  target_reference bytea,
  CHECK ((target IN ({{NotifyTarget without a reference}})) = (target_reference IS NULL))
);

CREATE TABLE alerts (
  position bigint PRIMARY KEY,
  alert_id uuid NOT NULL,
  rule_id uuid NOT NULL,
  component_id uuid NOT NULL,
  status_seen text NOT NULL,
  severity text NOT NULL,
  fired_at bigint NOT NULL,
  target text NOT NULL,
  target_reference bytea,
  acknowledged boolean NOT NULL,
  CHECK ((target IN ({{NotifyTarget without a reference}})) = (target_reference IS NULL))
);
CREATE INDEX alerts_by_rule ON alerts (rule_id, fired_at);

CREATE TABLE windows (
  position integer PRIMARY KEY,
  window_id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  title bytea NOT NULL,
  starts_at bigint NOT NULL,
  ends_at bigint NOT NULL
);

CREATE TABLE window_components (
  window_position integer NOT NULL REFERENCES windows ON DELETE CASCADE,
  component_id uuid NOT NULL,
  PRIMARY KEY (window_position, component_id)
);
