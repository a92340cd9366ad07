# Layer: the linear models trained by minibatches with Adam, in memory
# (logistic_fit()) or on streamed features (stream-fit.R gives adam_fit()
# its features and, on forked workers, a minibatch's pieces). The arithmetic
# of a step is linear.R's.

# Multinomial (softmax) logistic regression of the classes y on the
# standardised features, trained by minibatches with Adam (adam_fit()).
# Draws from the session's random stream (the held-back rows, the order of
# the minibatches), so the caller sets the seed.
logistic_fit <- function(features, y, ...) {
  n <- nrow(features)
  yi <- as.integer(y)
  m <- feature_moments(features)
  held <- holdout_split(yi)
  # Series in columns: a minibatch is then a set of contiguous columns, and
  # both of its products run down contiguous memory.
  features_t <- transpose_rows(features)
  fit <- adam_fit(function(rows) features_t[, rows, drop = FALSE], held$train,
                  features_t[, held$valid, drop = FALSE], yi, held$valid, m,
                  levels(y), softmax_loss, ...)
  c(list(center = m$center, scale = m$scale), fit,
    list(n_valid = held$n_valid))
}

# Training by minibatches with Adam of a linear model on the standardised
# features (moments m), one output per element of outputs, for the loss
# objective (softmax_loss or squared_loss) and the targets target[rows].
# features_of(rows) gives the raw features of the training rows `rows`, one
# series per column; it is asked for chunk_batches minibatches at a time, in
# the order of the epoch. The held-back series (valid_features_t, one per column,
# rows valid) are never trained on: the step size is the candidate of steps
# whose first epoch leaves the smallest held-back loss, the step is halved
# whenever that loss has not fallen by 0.001 for `patience` epochs, training
# stops at the halving after `max_halvings` or after max_epochs epochs (once
# the loss has stalled twice, more halvings rarely find much, and every epoch
# costs as much as the first), and the weights kept are those of the last
# epoch that improved on the best held-back loss by more than 0.001 (an
# epoch lower by less is no progress, and is not kept either). Draws the order of the
# minibatches from the session's random stream.
#
# With pieces > 1, a minibatch's gradient is added up from that many pieces
# of its series (batch_part()), which batch_parts(rows, ws, upcoming), when
# given, makes elsewhere (for the training rows `rows`, a list of parts for
# each of the folded weights ws; upcoming, the next minibatch's rows or
# NULL, may be read ahead) instead of features_of(): the same pieces give
# the same bits wherever they are made. The candidate steps' trials then
# run in step, a minibatch's pieces made once for all of them.
# valid_scores(w), when given, makes the held-back series' scores at the
# folded weights w in place of valid_features_t, which may then be NULL.
# part_of(chunk, cols, rows, w, n), when given, makes a piece's part from
# the columns cols of what features_of() gave (the training rows `rows`) in
# place of batch_part(), as the streamed training does from counts.
adam_fit <- function(features_of, train, valid_features_t, target, valid, m,
                     outputs, objective, max_epochs = 100L, batch_size = 256L,
                     steps = 10^(-2:-5), patience = 2L, max_halvings = 1L,
                     trial_batches = 20L, chunk_batches = 1L, pieces = 1L,
                     batch_parts = NULL, valid_scores = NULL, part_of = NULL) {
  p <- length(m$center)
  k <- length(outputs)
  if (is.null(part_of)) {
    part_of <- function(features_t, cols, rows, w, n) {
      batch_part(features_t[, cols, drop = FALSE], w, target[rows], objective,
                 n)
    }
  }
  if (is.null(valid_scores)) {
    valid_scores <- function(w) folded_scores(w, valid_features_t)
  }
  loss_of <- function(state) {
    objective$value(valid_scores(folded_coef(c(state, m))), target[valid])
  }
  shuffle <- function() train[sample.int(length(train))]
  # The epoch's training loss is the mean of each minibatch's loss at the
  # weights it met, without another pass over the training series.
  epoch <- function(state, step, order = shuffle()) {
    if (!is.null(batch_parts)) {
      return(trials_in_step(state, step, order, batch_size, m,
                            batch_parts)[[1L]])
    }
    chunk <- batch_size * chunk_batches
    total <- 0
    for (rows in split(order, ceiling(seq_along(order) / chunk))) {
      features_t <- features_of(rows)
      batches <- if (length(rows) <= batch_size) list(seq_along(rows))
                 else split(seq_along(rows),
                            ceiling(seq_along(rows) / batch_size))
      for (cols in batches) {
        w <- folded_coef(c(state, m))
        parts <- lapply(batch_pieces(cols, pieces), function(piece) {
          part_of(features_t, piece, rows[piece], w, length(cols))
        })
        state <- adam_parts_step(state, m, parts, step)
        total <- total + state$batch_loss
      }
    }
    state$train_loss <- total / length(order)
    state
  }
  progress_phase("epochs", gettext("training", domain = "R-velkor"))
  # The epochs to come are not known: the bar moves as if training took
  # expected_epochs, or, beyond, the fewest that could still stop it
  # (patience epochs without progress at each halving left), so that it
  # slows down rather than stops, and it ends when training does.
  tick <- function(epochs, bad, halvings) {
    left <- min(patience * (max_halvings + 1L - halvings) - bad,
                max_epochs - epochs)
    progress_at(epochs / max(expected_epochs, epochs + left),
                epoch_message(epochs, history))
  }

  start <- list(coef = matrix(0, p, k, dimnames = list(NULL, outputs)),
                intercept = stats::setNames(numeric(k), outputs),
                m_coef = matrix(0, p, k), v_coef = matrix(0, p, k),
                m_int = numeric(k), v_int = numeric(k), t = 0)
  # The candidates start from the same weights and see the minibatches in
  # the same order, so that only the step size differs between them; on a
  # large set a part of an epoch tells them apart as well as the whole.
  first <- shuffle()
  first <- first[seq_len(min(length(first), trial_batches * batch_size))]
  tried <- if (is.null(batch_parts)) {
    lapply(steps, function(step) epoch(start, step, first))
  } else {
    trials_in_step(start, steps, first, batch_size, m, batch_parts)
  }
  tried <- lapply(tried, function(state) {
    list(state = state, loss = loss_of(state))
  })
  losses <- vapply(tried, `[[`, numeric(1), "loss")
  pick <- which.min(losses)
  step <- steps[pick]
  state <- tried[[pick]]$state
  best <- list(state = state, loss = losses[pick], epoch = 1L)
  history <- losses[pick]
  train_history <- state$train_loss
  bad <- 0L
  halvings <- 0L
  tick(1L, bad, halvings)
  epochs <- 1L
  while (epochs < max_epochs && halvings <= max_halvings) {
    state <- epoch(state, step)
    epochs <- epochs + 1L
    loss <- loss_of(state)
    history <- c(history, loss)
    train_history <- c(train_history, state$train_loss)
    if (loss < best$loss - 1e-3) {
      best <- list(state = state, loss = loss, epoch = epochs)
      bad <- 0L
    } else if ((bad <- bad + 1L) >= patience) {
      step <- step / 2
      halvings <- halvings + 1L
      bad <- 0L
    }
    tick(epochs, bad, halvings)
  }
  progress_at(1, gettext("trained", domain = "R-velkor"))
  list(coef = best$state$coef, intercept = best$state$intercept,
       step_size = steps[pick], step_losses = losses, epochs = epochs,
       best_epoch = best$epoch, valid_loss = history,
       train_loss = train_history)
}

# Epochs of adam_fit() over the training rows `order`, one for each of the
# steps, from the state start, with the minibatches' parts made by
# batch_parts() for all of them at once (the trial epochs of the candidate
# steps; or an epoch at one step): each candidate's parts, its steps and
# its training loss are those of its own epoch(), bit for bit. Each
# minibatch's call names the next one's rows, which the workers read and
# decode while the session takes the step.
trials_in_step <- function(start, steps, order, batch_size, m, batch_parts) {
  states <- rep(list(start), length(steps))
  total <- numeric(length(steps))
  batches <- split(order, ceiling(seq_along(order) / batch_size))
  for (b in seq_along(batches)) {
    ws <- lapply(states, function(state) folded_coef(c(state, m)))
    parts <- batch_parts(batches[[b]], ws,
                         if (b < length(batches)) batches[[b + 1L]])
    for (i in seq_along(steps)) {
      states[[i]] <- adam_parts_step(states[[i]], m, parts[[i]], steps[i])
      total[i] <- total[i] + states[[i]]$batch_loss
    }
  }
  for (i in seq_along(steps)) {
    states[[i]]$train_loss <- total[i] / length(order)
  }
  states
}

# Epochs a training is taken to last until it shows otherwise, for the
# progress bar alone: the archive's logistic fits stop after some 20 to 30.
expected_epochs <- 25L

epoch_message <- function(epoch, history) {
  gettextf("epoch %d, held-back loss %s", epoch,
           format(history[epoch], digits = 4), domain = "R-velkor")
}

