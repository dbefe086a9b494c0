-- The components ever heard, as the evaluator keeps them: a component never heard is new, its
-- sender not wired yet, and is not told silent; one heard once stays armed, even when its
-- sequence is reset.
CREATE TABLE heard_components (
  component uuid PRIMARY KEY
);
