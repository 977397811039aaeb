-- The tables of the drelm-acme PostgreSQL store. The server never creates or alters tables:
-- load this file into the database that DRELM_DATABASE_URL names, for example
--     psql "$DRELM_DATABASE_URL" -v ON_ERROR_STOP=1 -f db/schema.sql
-- Every statement may run again: loading the file into a database made from an earlier version
-- of it keeps the data and brings the tables up to date.
-- PostgreSQL 13 or later (gen_random_uuid() is built in from 13 on).

CREATE TABLE IF NOT EXISTS acme_accounts (
    id           uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    account_id   text        NOT NULL UNIQUE,  -- the account key's JWK thumbprint
    jwk          jsonb,
    contact      text[],
    status       text        NOT NULL,
    terms_agreed boolean,
    created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS acme_orders (
    id                 uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    order_id           text        NOT NULL UNIQUE,
    account_id         uuid        REFERENCES acme_accounts (id) ON DELETE CASCADE,
    ca_id              text,
    status             text        NOT NULL DEFAULT 'pending',
    identifiers        jsonb,
    not_before         timestamptz,
    not_after          timestamptz,
    expires            timestamptz NOT NULL,
    certificate_serial text,
    finalize_url       text,
    certificate_url    text,
    error              jsonb,
    created_at         timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS acme_orders_account_id_idx ON acme_orders (account_id);

CREATE TABLE IF NOT EXISTS acme_authorizations (
    id               uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    authz_id         text        NOT NULL UNIQUE,
    order_id         uuid        REFERENCES acme_orders (id) ON DELETE CASCADE,  -- NULL: a pre-authorization
    identifier_type  text        NOT NULL,
    identifier_value text        NOT NULL,
    status           text        NOT NULL DEFAULT 'pending',
    expires          timestamptz NOT NULL,
    wildcard         boolean,
    created_at       timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS acme_authorizations_order_id_idx ON acme_authorizations (order_id);

CREATE TABLE IF NOT EXISTS acme_challenges (
    id           uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    challenge_id text        NOT NULL UNIQUE,
    authz_id     uuid        NOT NULL REFERENCES acme_authorizations (id) ON DELETE CASCADE,
    type         text        NOT NULL,  -- 'http-01', 'dns-01', 'tls-alpn-01'
    status       text        NOT NULL DEFAULT 'pending',
    token        text        NOT NULL,
    validated_at timestamptz,
    error        jsonb,
    created_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS acme_challenges_authz_id_idx ON acme_challenges (authz_id);

-- A CA private key is kept here only sealed with AES-256-GCM under the store's key cipher,
-- with its 12-byte nonce beside it.
CREATE TABLE IF NOT EXISTS ca_state (
    ca_id                 text        PRIMARY KEY,
    ca_type               text        NOT NULL,
    common_name           text        NOT NULL,
    certificate_der       bytea,
    encrypted_private_key bytea,
    key_nonce             bytea,
    algorithm             text        NOT NULL,
    serial_counter        bigint      NOT NULL DEFAULT 1,
    parent_ca_id          text,
    not_before            timestamptz,
    not_after             timestamptz,
    created_at            timestamptz NOT NULL DEFAULT now(),
    cdp_base_url          text,
    aia_base_url          text,
    ocsp_url              text
);

CREATE TABLE IF NOT EXISTS certificates (
    serial          text        PRIMARY KEY,
    subject_cn      text        NOT NULL,
    subject_dn      text        NOT NULL,
    issuer_id       text        NOT NULL,
    certificate_der bytea       NOT NULL,
    algorithm       text        NOT NULL,
    profile         text        NOT NULL,
    not_before      timestamptz NOT NULL,
    not_after       timestamptz NOT NULL,
    created_at      timestamptz NOT NULL DEFAULT now(),
    revoked         boolean     NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS certificates_issuer_id_idx ON certificates (issuer_id);

-- A serial is revoked once; a revocation may name a certificate this database never recorded.
CREATE TABLE IF NOT EXISTS revocations (
    serial          text        PRIMARY KEY,
    reason          text        NOT NULL,
    revoked_at      timestamptz NOT NULL DEFAULT now(),
    revoked_by      text        NOT NULL,
    invalidity_date timestamptz,
    comment         text,
    issuer_id       text
);

CREATE TABLE IF NOT EXISTS revocation_events (
    id                 bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    event_type         text        NOT NULL,
    ca_id              text        NOT NULL,
    certificate_serial text        NOT NULL,
    reason             text        NOT NULL,
    reason_code        integer     NOT NULL CHECK (reason_code BETWEEN 0 AND 10 AND reason_code <> 7),
    revoked_at         timestamptz NOT NULL,
    actor              text        NOT NULL
);
CREATE INDEX IF NOT EXISTS revocation_events_ca_id_idx ON revocation_events (ca_id);

CREATE TABLE IF NOT EXISTS audit_log (
    id          bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    created_at  timestamptz NOT NULL DEFAULT now(),
    action      text        NOT NULL,
    actor       text        NOT NULL,
    target_type text        NOT NULL,
    target_id   text,
    details     jsonb
);
CREATE INDEX IF NOT EXISTS audit_log_created_at_idx ON audit_log (created_at);

-- Changes to tables made by earlier versions of this file.
-- A pre-authorization belongs to no order.
ALTER TABLE acme_authorizations ALTER COLUMN order_id DROP NOT NULL;
