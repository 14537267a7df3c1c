// A throw-away local account with a random password for login and permission
// tests.  Only root can make one; everyone else gets a reason to skip.  The
// account and its home folder are removed when the object goes.
#pragma once

#include <string>

class test_user {
 public:
  test_user() = default;
  ~test_user() { remove(); }
  test_user(const test_user&) = delete;
  test_user& operator=(const test_user&) = delete;

  // Creates the account (useradd, chpasswd).  Empty on success, else why not.
  std::string create();
  // Removes the account and its home folder (harmless when there is none).
  void remove();
  // Gives the account a new password.
  bool set_password(const std::string& pw);

  const std::string& name() const { return name_; }
  const std::string& password() const { return pass_; }
  const std::string& home() const { return home_; }
  int uid() const { return uid_; }
  int gid() const { return gid_; }

 private:
  std::string name_, pass_, home_;
  int uid_ = -1, gid_ = -1;
};
