-- Row triggers: BEFORE and AFTER, INSERT, UPDATE and DELETE, the rows by their REFERENCING names (old
-- and new when not named), UPDATE OF columns, a WHEN condition, ORDER; DROP TRIGGER; the errors.
CREATE TABLE stock (id INTEGER NOT NULL PRIMARY KEY, item VARCHAR(20) NOT NULL, qty INTEGER NULL);
CREATE TABLE audit (n INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, what VARCHAR(40) NOT NULL, qty INTEGER NULL);
CREATE TRIGGER stock_in AFTER INSERT ON stock REFERENCING NEW AS added FOR EACH ROW BEGIN INSERT INTO audit (what, qty) VALUES ('in ' || added.item, added.qty) END;
CREATE TRIGGER stock_change AFTER UPDATE OF qty ON stock REFERENCING OLD AS was NEW AS now FOR EACH ROW BEGIN INSERT INTO audit (what, qty) VALUES ('moved ' || now.item, now.qty - was.qty) END;
CREATE TRIGGER stock_out BEFORE DELETE ON stock FOR EACH ROW WHEN (old.qty > 0) BEGIN INSERT INTO audit (what, qty) VALUES ('lost ' || old.item, old.qty) END;
INSERT INTO stock VALUES (1, 'bolt', 10), (2, 'nut', 0);
SELECT what, qty FROM audit ORDER BY n;
> in bolt|10
> in nut|0
-- UPDATE OF qty: a change of another column alone fires nothing.
UPDATE stock SET item = 'screw' WHERE id = 1;
UPDATE stock SET qty = qty + 5;
SELECT what, qty FROM audit WHERE n > 2 ORDER BY n;
> moved screw|5
> moved nut|5
-- The WHEN condition: only rows that held some stock.
UPDATE stock SET qty = 0 WHERE id = 2;
DELETE FROM stock;
SELECT what, qty FROM audit WHERE n > 5 ORDER BY n;
> lost screw|15
-- Several events, ORDER, a body of the procedure language; a body's error fails the statement that
-- fired it, which then changed nothing.
CREATE TRIGGER guard BEFORE INSERT, UPDATE ORDER 1 ON stock REFERENCING NEW AS r BEGIN DECLARE limit_qty INTEGER; SET limit_qty = 100; IF r.qty > limit_qty THEN RAISERROR 17001 'too many'; END IF; END;
INSERT INTO stock VALUES (3, 'washer', 500);
> #-300
INSERT INTO stock VALUES (3, 'washer', 50);
UPDATE stock SET qty = 101 WHERE id = 3;
> #-300
SELECT id, qty FROM stock;
> 3|50
-- The catalogue keeps each definition as written, with its table and events.
SELECT t.trigger_name, t.event, t.trigger_time, t.trigger_order FROM SYS.SYSTRIGGER t JOIN SYS.SYSTABLE b ON b.table_id = t.table_id WHERE b.table_name = 'stock' ORDER BY t.trigger_name;
> guard|B|B|1
> stock_change|C|A|NULL
> stock_in|I|A|NULL
> stock_out|D|B|NULL
-- A name a second time on the table, unless OR REPLACE.
CREATE TRIGGER guard AFTER DELETE ON stock BEGIN END;
> #-271
CREATE OR REPLACE TRIGGER guard AFTER DELETE ON stock BEGIN INSERT INTO audit (what) VALUES ('gone') END;
INSERT INTO stock VALUES (4, 'pin', 1000);
DELETE FROM stock WHERE id = 4;
SELECT what FROM audit WHERE n > 6 ORDER BY n;
> in washer
> in pin
> lost pin
> gone
-- The Fire_triggers option Off (as a synchronization applies its download when asked): none fires.
SET TEMPORARY OPTION Fire_triggers = 'Off';
INSERT INTO stock VALUES (6, 'tack', 2000);
DELETE FROM stock WHERE id = 6;
SET TEMPORARY OPTION Fire_triggers = 'On';
SELECT count(*) FROM audit WHERE n > 10;
> 0
-- DROP TRIGGER by its name, or with its table; IF EXISTS.
DROP TRIGGER stock_in;
DROP TRIGGER stock.guard;
DROP TRIGGER stock_in;
> #-268
DROP TRIGGER IF EXISTS stock_in;
INSERT INTO stock VALUES (5, 'nail', 7);
SELECT count(*) FROM audit WHERE n > 10;
> 0
-- A table's triggers follow its new columns.
ALTER TABLE stock ADD note VARCHAR(10) NULL;
CREATE TRIGGER noted AFTER UPDATE OF note ON stock BEGIN INSERT INTO audit (what) VALUES ('noted ' || new.note) END;
UPDATE stock SET qty = 6, note = 'after' WHERE id = 5;
SELECT what, qty FROM audit WHERE n > 10 ORDER BY what;
> moved nail|-1
> noted after|NULL
-- Errors: no such table or column; a view; an event twice; the transaction ended in a body; a
-- trigger once a statement; an unknown word.
CREATE TRIGGER t1 AFTER INSERT ON nothing BEGIN END;
> #-141
CREATE TRIGGER t1 AFTER UPDATE OF nothing ON stock BEGIN END;
> #-143
CREATE VIEW stock_view AS SELECT id FROM stock;
CREATE TRIGGER t1 AFTER INSERT ON stock_view BEGIN END;
> #-134
CREATE TRIGGER t1 AFTER INSERT, INSERT ON stock BEGIN END;
> #-131
CREATE TRIGGER t1 AFTER INSERT ON stock BEGIN COMMIT END;
> #-131
CREATE TRIGGER t1 AFTER INSERT ON stock FOR EACH STATEMENT BEGIN END;
> #-131
CREATE TRIGGER t1 WHENEVER INSERT ON stock BEGIN END;
> #-131
-- A dropped table takes its triggers with it.
DROP TABLE stock;
SELECT count(*) FROM SYS.SYSTRIGGER;
> 0
-- A trigger whose body changes its own table fires again until the nesting ends it.
CREATE TABLE chain (id INTEGER NOT NULL PRIMARY KEY);
CREATE TRIGGER again AFTER INSERT ON chain REFERENCING NEW AS r BEGIN INSERT INTO chain VALUES (r.id + 1) END;
INSERT INTO chain VALUES (1);
> #-300
SELECT count(*) FROM chain;
> 0
