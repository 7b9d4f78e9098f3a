-- The rows every corpus statement sees, as a PostgreSQL user would create them.
-- fixture.sqlite.sql holds the same rows as Quillhaven stores them; change both together.
CREATE TABLE users (
    id serial PRIMARY KEY,
    name text NOT NULL,
    email text UNIQUE,
    score integer,
    active boolean NOT NULL DEFAULT true,
    created_at timestamp NOT NULL,
    birthday date
);
CREATE TABLE items (
    id serial PRIMARY KEY,
    name text NOT NULL,
    price numeric(10, 2) NOT NULL,
    stock integer NOT NULL DEFAULT 0,
    category varchar(20)
);
CREATE TABLE orders (
    id serial PRIMARY KEY,
    user_id integer NOT NULL REFERENCES users (id),
    item_id integer NOT NULL REFERENCES items (id),
    quantity integer NOT NULL,
    amount numeric(10, 2) NOT NULL,
    ts timestamp NOT NULL,
    paid boolean NOT NULL DEFAULT false
);
CREATE TABLE events (
    id serial PRIMARY KEY,
    kind text NOT NULL,
    payload jsonb NOT NULL
);

INSERT INTO users (id, name, email, score, active, created_at, birthday) VALUES
    (1, 'Alice', 'alice@example.com', 90, true, '2023-01-05 09:30:00', '1990-04-12'),
    (2, 'Bob', 'bob@example.com', 72, true, '2023-03-17 14:45:10', '1985-12-01'),
    (3, 'Carol', 'carol@example.org', NULL, false, '2023-06-30 23:59:59', NULL),
    (4, 'Dave', NULL, 55, true, '2023-11-02 08:15:00', '2001-07-04'),
    (5, 'Erin', 'erin@example.com', 90, false, '2024-02-29 12:00:00', '1999-02-28'),
    (6, 'Frank', 'frank@example.org', NULL, true, '2024-05-01 00:00:00', '1978-10-31');
SELECT setval('users_id_seq', 6);

INSERT INTO items (id, name, price, stock, category) VALUES
    (1, 'Notebook', 4.50, 120, 'paper'),
    (2, 'Pen', 1.25, 500, 'writing'),
    (3, 'Backpack', 39.99, 12, 'bags'),
    (4, 'Stapler', 12.00, 0, 'office'),
    (5, 'bubble wrap', 7.10, 30, NULL);
SELECT setval('items_id_seq', 5);

INSERT INTO orders (id, user_id, item_id, quantity, amount, ts, paid) VALUES
    (1, 1, 1, 3, 13.50, '2023-01-05 09:30:00', true),
    (2, 1, 2, 10, 12.50, '2023-02-14 18:05:00', true),
    (3, 2, 3, 1, 39.99, '2023-03-18 10:00:00', false),
    (4, 4, 4, 2, 24.00, '2023-11-03 16:20:00', true),
    (5, 5, 3, 2, 79.98, '2023-12-28 07:30:00', false),
    (6, 2, 5, 5, 35.50, '2023-07-01 12:00:00', true),
    (7, 1, 3, 3, 119.97, '2023-09-09 09:09:09', true);
SELECT setval('orders_id_seq', 7);

INSERT INTO events (id, kind, payload) VALUES
    (1, 'signup', '{"user": 1, "plan": "free", "tags": ["web", "mobile"]}'),
    (2, 'purchase', '{"user": 1, "total": 13.5, "items": [{"id": 1, "qty": 3}]}'),
    (3, 'signup', '{"user": 2, "plan": "pro", "tags": []}'),
    (4, 'purchase', '{"user": 2, "total": 39.99, "items": [{"id": 3, "qty": 1}], "coupon": null}'),
    (5, 'login', '{"user": 4, "ok": true, "meta": {"ip": "10.0.0.4", "agent": "curl"}}');
SELECT setval('events_id_seq', 5);
