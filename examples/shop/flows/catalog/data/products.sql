-- The products that the catalog scenarios show.
CREATE TABLE IF NOT EXISTS products (
  id    text PRIMARY KEY,
  name  text NOT NULL,
  price numeric(10, 2) NOT NULL,
  stock integer NOT NULL DEFAULT 0
);

INSERT INTO products (id, name, price, stock) VALUES
  ('p-1', 'Blue mug', 12.50, 40),
  ('p-2', 'Green tea, 100 g', 8.00, 120),
  ('p-3', 'Teapot', 34.90, 0)
ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, price = EXCLUDED.price, stock = EXCLUDED.stock;
