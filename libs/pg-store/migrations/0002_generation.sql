-- The fleet's generation: every writer takes this row first and counts it up with what it writes,
-- so that a program holding the fleet in memory knows whether another one changed it since.
CREATE TABLE velkin_generation (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  generation bigint NOT NULL
);
INSERT INTO velkin_generation VALUES (true, 0);
