-- The last commit each receiver's outbox made, written in the commit's own transaction: what a
-- receiver told of a commit is in its outbox before the commit, so that at its next start it tells
-- that only if the commit is here.
CREATE TABLE receiver_commits (
  outbox text PRIMARY KEY,
  last_commit bigint NOT NULL
);
