-- What people say of a component beyond its record: labels, an owner, a description, the name
-- customers see, an availability target in percent. A row for each component that has any,
-- written with the fleet by an edit or an import (which rewrite it whole) and read with it.
CREATE TABLE component_details (
  component_id uuid PRIMARY KEY,
  labels jsonb NOT NULL DEFAULT '{}',
  owner text NOT NULL DEFAULT '',
  description text NOT NULL DEFAULT '',
  display_name text NOT NULL DEFAULT '',
  slo double precision CHECK (slo > 0 AND slo <= 100)
);
