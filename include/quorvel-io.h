/* The host application's I/O services, handed to every handler operation.
 *
 * The record belongs to the host: the library never stores it and never
 * frees anything through it. A handler that has no use for network services
 * (the SFTP handler is one) ignores it, so it may be any value, including
 * NULL. */
#ifndef QUORVEL_IO_H
#define QUORVEL_IO_H

#ifdef __cplusplus
extern "C" {
#endif

/* quorvel_io is the host's table of I/O services. Each service takes `ctx`
 * as its first argument. */
typedef struct quorvel_io {
  /* Opaque host pointer passed back to every service. */
  void *ctx;
  /* http_get(ctx, url, out_body, out_len, out_content_type) fetches `url`;
   * returns 0 on success. The host owns the returned buffers and releases
   * them through `free_buf`. */
  int (*http_get)(void *ctx, const char *url, char **out_body, long *out_len,
                  char **out_content_type);
  /* http_post(ctx, url, content_type, body, out_body, out_len,
   * out_content_type) posts `body` to `url`; returns 0 on success, with the
   * same ownership rule as http_get. */
  int (*http_post)(void *ctx, const char *url, const char *content_type,
                   const char *body, char **out_body, long *out_len,
                   char **out_content_type);
  /* free_buf(ctx, p) releases a buffer that one of the services returned. */
  void (*free_buf)(void *ctx, void *p);
} quorvel_io;

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_IO_H */
