// A WebDAV server for the store's tests: webdav-server (v2 API) serving a
// folder on 127.0.0.1 with basic authentication for one user who may do
// everything. Arguments: the folder, the user and the password. Prints
// "listening <port>" once it takes connections, on a port the system chose.
'use strict';
const webdav = require('webdav-server').v2;

const [folder, user, password] = process.argv.slice(2);
const users = new webdav.SimpleUserManager();
const owner = users.addUser(user, password, false);
const privileges = new webdav.SimplePathPrivilegeManager();
privileges.setRights(owner, '/', ['all']);

const server = new webdav.WebDAVServer({
  hostname: '127.0.0.1',
  port: 0,
  requireAuthentification: true,
  httpAuthentication: new webdav.HTTPBasicAuthentication(users, 'kestrin-test'),
  privilegeManager: privileges,
  rootFileSystem: new webdav.PhysicalFileSystem(folder),
});
server.start((http) => {
  process.stdout.write(`listening ${http.address().port}\n`);
});
process.on('SIGTERM', () => server.stop(() => process.exit(0)));
