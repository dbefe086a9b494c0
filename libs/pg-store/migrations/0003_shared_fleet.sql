-- Several receivers share one fleet. Each commit marks the rows it writes with the generation it
-- makes, so that the others read only the rows written since they last looked; a program that
-- writes the whole fleet again (an edit, an import) marks the generation instead, and the others
-- read the whole fleet.
ALTER TABLE sources ADD COLUMN written_in bigint NOT NULL DEFAULT 0;
ALTER TABLE components ADD COLUMN written_in bigint NOT NULL DEFAULT 0;
CREATE INDEX sources_by_generation ON sources (written_in);
CREATE INDEX components_by_generation ON components (written_in);
ALTER TABLE velkin_generation ADD COLUMN rewritten_in bigint NOT NULL DEFAULT 0;
