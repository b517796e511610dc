-- A table an older build made in a case-insensitive database names the engine's NOCASE, which folds
-- A to Z alone and orders by bytes: the server brings it to the database's collation when it opens
-- the file (definitions and keys), so that it compares, sorts and keys as new tables do.
-- file: CREATE TABLE "words" ("w" VARCHAR(20) COLLATE NOCASE NOT NULL PRIMARY KEY, "n" INTEGER);
-- file: CREATE TABLE "notes" ("id" INTEGER PRIMARY KEY, "note" VARCHAR(20) COLLATE NOCASE, "tag" VARCHAR(20) DEFAULT 'collate nocase');
-- file: CREATE INDEX "notes_note" ON "notes" ("note" COLLATE NOCASE);
-- file: CREATE VIEW "upper_words" AS SELECT "w" FROM "words" WHERE "w" COLLATE NOCASE >= 'M';
-- file: INSERT INTO "words" VALUES ('Zoë', 1), ('apple', 2), ('élan', 3), ('Œuvre', 4), ('ÿes', 5);
-- file: INSERT INTO "notes" ("id", "note") VALUES (1, 'Élan'), (2, 'b'), (3, 'ÉTÉ');
SELECT w FROM words ORDER BY w;
> apple
> élan
> Œuvre
> ÿes
> Zoë
SELECT n FROM words WHERE w = 'ÉLAN' OR w = 'œuvre' ORDER BY n;
> 3
> 4
INSERT INTO words VALUES ('ELAN', 6);
> #-193
SELECT id FROM notes WHERE note = 'elan' OR note = 'été' ORDER BY id;
> 1
> 3
SELECT note FROM notes ORDER BY note;
> b
> Élan
> ÉTÉ
SELECT tag FROM notes WHERE id = 1;
> collate nocase
SELECT w FROM upper_words ORDER BY w;
> Œuvre
> ÿes
> Zoë
