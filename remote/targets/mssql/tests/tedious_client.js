// An independent TDS client (the npm driver "tedious") run against the
// scripted SQL Server of the tests: it signs in over TLS carried in PRELOGIN
// packets, is refused with a wrong password, and puts, gets and lists rows
// with the store's own statements, through SQL batches and sp_executesql
// calls with NVARCHAR and VARBINARY(MAX) parameters.
//
//   node tedious_client.js <port> <user> <password> <database>
//
// Prints "tedious: ok <json>" with what it read back, or
// "tedious: failed <step>: <error>"; it gives up after 60 s.

'use strict';
const crypto = require('crypto');
const { Connection, Request, TYPES } = require('tedious');

const [port, user, password, database] = process.argv.slice(2);
const table = '[dbo].[kestrin_backup]';
const statements = {
  begin: 'SET XACT_ABORT ON; BEGIN TRANSACTION',
  commit: 'COMMIT TRANSACTION',
  remove: `DELETE FROM ${table} WHERE k=@P1 OR k LIKE @P2 ESCAPE '\\'`,
  insert: `INSERT INTO ${table} (k,v,created) VALUES (@P1,@P2,SYSUTCDATETIME())`,
  get: `SELECT k,v FROM ${table} WITH (HOLDLOCK) WHERE k=@P1 OR k LIKE @P2 ESCAPE '\\'`,
  list: `SELECT k FROM ${table} WHERE k LIKE @P1 ESCAPE '\\' AND CHARINDEX('#',k)=0 ORDER BY k`,
};

setTimeout(() => {
  console.log('tedious: failed time: no end within 60 s');
  process.exit(2);
}, 60000).unref();

function open(pass) {
  return new Promise((resolve, reject) => {
    const c = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: user, password: pass } },
      options: {
        port: Number(port),
        database,
        encrypt: true,
        trustServerCertificate: true,
        connectTimeout: 30000,
        requestTimeout: 30000,
      },
    });
    c.on('error', () => {});
    c.connect((err) => (err ? reject(err) : resolve(c)));
  });
}

function batch(c, sql) {
  return new Promise((resolve, reject) => {
    c.execSqlBatch(new Request(sql, (err) => (err ? reject(err) : resolve())));
  });
}

// sp_executesql with @P1, @P2, ...: strings as NVARCHAR, buffers as
// VARBINARY(MAX). Resolves with the rows, each an array of values.
function call(c, sql, params) {
  return new Promise((resolve, reject) => {
    const rows = [];
    const r = new Request(sql, (err) => (err ? reject(err) : resolve(rows)));
    params.forEach((p, i) => {
      if (Buffer.isBuffer(p)) {
        r.addParameter(`P${i + 1}`, TYPES.VarBinary, p, { length: Infinity });
      } else {
        r.addParameter(`P${i + 1}`, TYPES.NVarChar, p);
      }
    });
    r.on('row', (columns) => rows.push(columns.map((col) => col.value)));
    c.execSql(r);
  });
}

// The bytes the test expects under a key the client puts: `size` bytes of a
// pattern that differs from byte to byte.
function pattern(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) b[i] = (i * 31 + 7) & 0xff;
  return b;
}

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function main() {
  let step = 'wrong password';
  try {
    let refused = '';
    try {
      (await open(password + 'x')).close();
    } catch (err) {
      refused = err.code || String(err);
    }
    step = 'sign-in';
    const c = await open(password);
    step = 'put';
    await batch(c, statements.begin);
    await call(c, statements.remove, ['tedious/big', 'tedious/big#%']);
    await call(c, statements.insert, ['tedious/big', pattern(70000)]);
    await call(c, statements.insert, ['tedious/empty', Buffer.alloc(0)]);
    await batch(c, statements.commit);
    step = 'get';
    const got = await call(c, statements.get, ['kestrin/ü', 'kestrin/ü#%']);
    step = 'list';
    const listed = await call(c, statements.list, ['%']);
    c.close();
    const out = {
      refused,
      got: got.map(([k, v]) => [k, v === null ? null : v.length, v === null ? null : sha256(v)]),
      listed: listed.map(([k]) => k),
    };
    console.log('tedious: ok ' + JSON.stringify(out));
    process.exit(0);
  } catch (err) {
    console.log(`tedious: failed ${step}: ${err.code || ''} ${err.message}`);
    process.exit(1);
  }
}

main();
