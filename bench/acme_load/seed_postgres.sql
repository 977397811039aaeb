-- Fills a drelm-acme PostgreSQL store with completed orders, the rows the server writes for each
-- one: the order (valid, with its serial), one valid authorization with its three challenges
-- (http-01 valid, dns-01 and tls-alpn-01 pending), the certificate (614 bytes of DER, the size
-- of a P-256 leaf from the local CA) and its "certificate_issued" audit entry. Every hundred
-- orders share one account. Keys are unique and random like the server's, so the indexes grow
-- as they would under real issuance; nothing here is a valid certificate.
--
--     psql "$DRELM_DATABASE_URL" -v ON_ERROR_STOP=1 -v orders=1000000 -f bench/acme_load/seed_postgres.sql
--
-- It commits every 50,000 orders and may run again: each run adds `orders` more.
\set ON_ERROR_STOP 1
SELECT set_config('seed.orders', :'orders', false);

DO $seed$
DECLARE
    total   bigint := current_setting('seed.orders')::bigint;
    batch   bigint := 50000;
    base    bigint := (SELECT count(*) FROM acme_orders);
    done    bigint := 0;
    n       bigint;
    der     bytea  := decode(repeat('30820262', 1) || repeat('a5', 610), 'hex');
BEGIN
    CREATE TEMP TABLE IF NOT EXISTS seed_accounts (n bigint PRIMARY KEY, id uuid NOT NULL);
    CREATE TEMP TABLE IF NOT EXISTS seed_orders (id uuid, name text, serial text);
    TRUNCATE seed_accounts;
    WITH made AS (
        INSERT INTO acme_accounts (account_id, jwk, contact, status, terms_agreed)
        SELECT translate(rtrim(encode(sha256(convert_to('seed-account-' || (base + g) || '-' || random(), 'UTF8')),
                                      'base64'), '='), '+/', '-_'),
               jsonb_build_object('kty', 'EC', 'crv', 'P-256', 'x', md5(random()::text) || 'AAAAAAAAAAA',
                                  'y', md5(random()::text) || 'AAAAAAAAAAA'),
               ARRAY['mailto:seed@load.test'], 'valid', true
        FROM generate_series(1, greatest(total / 100, 1)) g
        RETURNING id)
    INSERT INTO seed_accounts SELECT row_number() OVER () - 1, id FROM made;
    COMMIT;

    WHILE done < total LOOP
        n := least(batch, total - done);
        TRUNCATE seed_orders;
        WITH o AS (
            INSERT INTO acme_orders (order_id, account_id, ca_id, status, identifiers, expires, certificate_serial)
            SELECT gen_random_uuid()::text, a.id, 'default', 'valid',
                   jsonb_build_array(jsonb_build_object('type', 'dns', 'value', 'seed-' || (base + done + g) || '.load.test')),
                   now() + interval '7 days', md5(random()::text) || substr(md5(random()::text), 1, 8)
            FROM generate_series(1, n) g
            JOIN seed_accounts a ON a.n = g % (SELECT count(*) FROM seed_accounts)
            RETURNING id, identifiers -> 0 ->> 'value', certificate_serial)
        INSERT INTO seed_orders SELECT * FROM o;

        WITH z AS (
            INSERT INTO acme_authorizations (authz_id, order_id, identifier_type, identifier_value, status, expires,
                                             wildcard)
            SELECT gen_random_uuid()::text, id, 'dns', name, 'valid', now() + interval '7 days', false FROM seed_orders
            RETURNING id)
        INSERT INTO acme_challenges (challenge_id, authz_id, type, status, token, validated_at)
        SELECT gen_random_uuid()::text, z.id, t.type, CASE WHEN t.type = 'http-01' THEN 'valid' ELSE 'pending' END,
               translate(rtrim(encode(sha256(convert_to(random()::text, 'UTF8')), 'base64'), '='), '+/', '-_'),
               CASE WHEN t.type = 'http-01' THEN now() END
        FROM z CROSS JOIN (VALUES ('http-01'), ('dns-01'), ('tls-alpn-01')) t(type);

        INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile,
                                  not_before, not_after)
        SELECT serial, name, 'CN=' || name, 'default', der, 'ECDSA P-256', 'TlsServer', now() - interval '5 minutes',
               now() + interval '90 days'
        FROM seed_orders;

        INSERT INTO audit_log (action, actor, target_type, target_id, details)
        SELECT 'certificate_issued', 'system', 'certificate', serial,
               jsonb_build_object('subject_cn', name, 'issuer_id', 'default', 'profile', 'TlsServer')
        FROM seed_orders;

        done := done + n;
        COMMIT;
        RAISE NOTICE 'seeded % orders', done;
    END LOOP;
END
$seed$;

ANALYZE;
SELECT (SELECT count(*) FROM acme_orders) AS orders, (SELECT count(*) FROM acme_challenges) AS challenges,
       (SELECT count(*) FROM certificates) AS certificates, pg_size_pretty(pg_database_size(current_database())) AS size;
