-- The rows of fixture.pg.sql as Quillhaven stores them in SQLite: the declared types a
-- PostgreSQL tool's CREATE TABLE becomes, booleans as 0/1, timestamps as text.
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    email TEXT UNIQUE,
    score INTEGER,
    active BOOLEAN NOT NULL DEFAULT 1,
    created_at TIMESTAMP NOT NULL,
    birthday DATE
);
CREATE TABLE items (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    price NUMERIC(10, 2) NOT NULL,
    stock INTEGER NOT NULL DEFAULT 0,
    category VARCHAR(20)
);
CREATE TABLE orders (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users (id),
    item_id INTEGER NOT NULL REFERENCES items (id),
    quantity INTEGER NOT NULL,
    amount NUMERIC(10, 2) NOT NULL,
    ts TIMESTAMP NOT NULL,
    paid BOOLEAN NOT NULL DEFAULT 0
);
CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    payload JSONB NOT NULL
);

INSERT INTO users (id, name, email, score, active, created_at, birthday) VALUES
    (1, 'Alice', 'alice@example.com', 90, 1, '2023-01-05 09:30:00', '1990-04-12'),
    (2, 'Bob', 'bob@example.com', 72, 1, '2023-03-17 14:45:10', '1985-12-01'),
    (3, 'Carol', 'carol@example.org', NULL, 0, '2023-06-30 23:59:59', NULL),
    (4, 'Dave', NULL, 55, 1, '2023-11-02 08:15:00', '2001-07-04'),
    (5, 'Erin', 'erin@example.com', 90, 0, '2024-02-29 12:00:00', '1999-02-28'),
    (6, 'Frank', 'frank@example.org', NULL, 1, '2024-05-01 00:00:00', '1978-10-31');

INSERT INTO items (id, name, price, stock, category) VALUES
    (1, 'Notebook', 4.50, 120, 'paper'),
    (2, 'Pen', 1.25, 500, 'writing'),
    (3, 'Backpack', 39.99, 12, 'bags'),
    (4, 'Stapler', 12.00, 0, 'office'),
    (5, 'bubble wrap', 7.10, 30, NULL);

INSERT INTO orders (id, user_id, item_id, quantity, amount, ts, paid) VALUES
    (1, 1, 1, 3, 13.50, '2023-01-05 09:30:00', 1),
    (2, 1, 2, 10, 12.50, '2023-02-14 18:05:00', 1),
    (3, 2, 3, 1, 39.99, '2023-03-18 10:00:00', 0),
    (4, 4, 4, 2, 24.00, '2023-11-03 16:20:00', 1),
    (5, 5, 3, 2, 79.98, '2023-12-28 07:30:00', 0),
    (6, 2, 5, 5, 35.50, '2023-07-01 12:00:00', 1),
    (7, 1, 3, 3, 119.97, '2023-09-09 09:09:09', 1);

INSERT INTO events (id, kind, payload) VALUES
    (1, 'signup', '{"user": 1, "plan": "free", "tags": ["web", "mobile"]}'),
    (2, 'purchase', '{"user": 1, "total": 13.5, "items": [{"id": 1, "qty": 3}]}'),
    (3, 'signup', '{"user": 2, "plan": "pro", "tags": []}'),
    (4, 'purchase', '{"user": 2, "total": 39.99, "items": [{"id": 3, "qty": 1}], "coupon": null}'),
    (5, 'login', '{"user": 4, "ok": true, "meta": {"ip": "10.0.0.4", "agent": "curl"}}');
