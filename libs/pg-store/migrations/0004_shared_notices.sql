-- The notifications that the receivers sharing the fleet deliver: any of them claims a due one
-- for a while (its lease, renewed while it holds it), delivers it and writes its outcome; a claim
-- whose holder died is taken by another once its lease is over. `entry` is the receiver's own
-- record of the notification.
CREATE TABLE deliveries (
  key text NOT NULL,
  receiver text NOT NULL,
  entry text NOT NULL,
  due timestamptz NOT NULL,
  claimed_by text,
  lease_until timestamptz,
  outcome text,
  finished_at timestamptz,
  PRIMARY KEY (key, receiver)
);
CREATE INDEX deliveries_waiting ON deliveries (due) WHERE outcome IS NULL;

-- What the evaluating receiver told beyond the alerts, so that a receiver taking the evaluation
-- over goes on from there: the outages under way (a thread of notices each, by rule, in the
-- receiver's own record) and the components told silent.
CREATE TABLE notice_threads (
  rule uuid PRIMARY KEY,
  entry text NOT NULL
);
CREATE TABLE silent_components (
  component uuid PRIMARY KEY
);
