-- The fleet's mutes, so that every receiver of the store holds the same notices, across a
-- failover: each row one mute as velkin writes it in STATE.mutes beside a state file.
CREATE TABLE mutes (
  id uuid PRIMARY KEY,
  entry text NOT NULL
);
