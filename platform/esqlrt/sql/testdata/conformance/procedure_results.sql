-- A CALL is described, before it runs, by its procedure's RESULT clause: a caller fetching into the
-- descriptor it was given gets the rows.
CREATE PROCEDURE two_rows (IN n INTEGER) RESULT (num INTEGER, label VARCHAR(10), amount DECIMAL(10,2)) BEGIN SELECT n, 'first', 1.5 UNION ALL SELECT n + 1, 'second', 2.25; END;
CALL two_rows(3);
> 3|first|1.5
> 4|second|2.25
-- Without the clause nothing is described, and the call runs as a statement.
CREATE PROCEDURE quiet () BEGIN DECLARE x INTEGER; SET x = 1; END;
CALL quiet();
